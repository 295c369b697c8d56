// The size estimate counts the text a request carries without building it; it
// must still equal the size of each message's joined text content.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/chat_call.h"

namespace kestrune::server {
namespace {

using types::ImageUrlPart;
using types::MessageContent;
using types::TextPart;

types::ChatMessage message(MessageContent content) {
    types::ChatMessage m;
    m.role = types::MessageRole::User;
    m.content = std::move(content);
    return m;
}

TEST(BodySizeEstimate, EqualsTheJoinedTextOfEveryMessage) {
    const ImageUrlPart image{types::ImageUrl{"data:image/png;base64,AA==", std::nullopt}};
    const std::vector<MessageContent> contents = {
        MessageContent(std::string("plain text")),
        MessageContent(std::string()),
        MessageContent(MessageContent::Parts{}),
        MessageContent(MessageContent::Parts{image}),
        MessageContent(MessageContent::Parts{TextPart{"one"}}),
        // Text parts are joined with a line feed; images add nothing.
        MessageContent(MessageContent::Parts{TextPart{"one"}, image, TextPart{"three"}}),
        MessageContent(MessageContent::Parts{TextPart{""}, TextPart{""}, TextPart{""}}),
    };
    types::ChatCompletionRequest all;
    std::uint64_t expected_total = 0;
    for (const MessageContent& content : contents) {
        types::ChatCompletionRequest one;
        one.messages.push_back(message(content));
        EXPECT_EQ(body_size_estimate(one), content.text_content().size()) << content.text_content();
        expected_total += content.text_content().size();
        all.messages.push_back(message(content));
    }
    EXPECT_EQ(body_size_estimate(all), expected_total);
}

}  // namespace
}  // namespace kestrune::server
