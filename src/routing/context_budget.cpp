/*
 * Fits a conversation to the local model. local_token_budget turns a context length into a token
 * budget. truncate_for_local converts that budget to bytes, keeps every system message and the
 * newest other messages that fit, and uses text_size to weigh each message. is_known_local_model
 * searches the configured upstreams for the model, and modified_model_name passes the name
 * through.
 */
#include "routing/context_budget.h"

#include <algorithm>

namespace kestrune::routing {
namespace {

std::uint64_t text_size(const types::MessageContent& content) {
    if (const std::string* text = content.text()) {
        return text->size();
    }
    // Parts are joined with one line feed between texts; count without
    // building the joined copy.
    std::uint64_t size = 0;
    std::uint64_t texts = 0;
    for (const types::ContentPart& part : *content.parts()) {
        if (const auto* text = std::get_if<types::TextPart>(&part)) {
            size += text->text.size();
            ++texts;
        }
    }
    // Example: parts "ab", an image and "cde" count 2 + 3 + 1 joining byte = 6. Content with no
    // text part counts 0.
    return texts > 0 ? size + texts - 1 : 0;
}

bool is_system(const types::ChatMessage& message) { return message.role == types::MessageRole::System; }

}  // namespace

// Example: 7 gives 7/4*3 = 3 plus 3*3/4 = 2, so 5, which is 5.25 rounded down; 4097 gives 3072.
std::uint64_t local_token_budget(std::uint64_t max_context) {
    // Multiplying first would overflow for counts near the top of the range.
    return max_context / 4 * 3 + (max_context % 4) * 3 / 4;
}

std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t token_budget) {
    std::uint64_t system_size = 0;
    std::size_t system_count = 0;
    for (const types::ChatMessage& message : messages) {
        if (is_system(message)) {
            system_size += text_size(message.content);
            ++system_count;
        }
    }
    // Saturates at UINT64_MAX instead of wrapping when doubling the token budget would overflow.
    const std::uint64_t doubled =
        token_budget > UINT64_MAX / kBytesPerToken ? UINT64_MAX : token_budget * kBytesPerToken;
    // System text is charged first. When it alone uses the whole budget, byte_budget is 0 and no
    // other message can fit, because each one costs at least 200.
    const std::uint64_t byte_budget = doubled > system_size ? doubled - system_size : 0;

    // Index of the oldest non-system message that still fits, walking from
    // the newest; messages.size() when none does.
    std::size_t oldest_kept = messages.size();
    std::uint64_t total = 0;
    // i-- > 0 counts down from size()-1 to 0 without wrapping the unsigned index.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (is_system(messages[i])) {
            continue;
        }
        total += text_size(messages[i].content) + kMessageOverheadBytes;
        // The walk stops at the first message that overflows, even when older and smaller ones
        // would fit, so the kept messages are one contiguous tail. Example: with a budget of 1000,
        // messages of 300 and 250 bytes cost 950 in total; a 100-byte one adds 300, reaching 1250,
        // and ends the walk.
        if (total > byte_budget) {
            break;
        }
        oldest_kept = i;
    }
    // The kept part must open with a user message.
    while (oldest_kept < messages.size() &&
           (is_system(messages[oldest_kept]) || messages[oldest_kept].role != types::MessageRole::User)) {
        ++oldest_kept;
    }

    std::vector<types::ChatMessage> result;
    std::size_t kept_count = 0;
    for (std::size_t i = oldest_kept; i < messages.size(); ++i) {
        kept_count += is_system(messages[i]) ? 0 : 1;
    }
    result.reserve(system_count + kept_count);
    // System messages come out first, in request order; those inside the kept tail are skipped in
    // the second loop so they appear once.
    for (const types::ChatMessage& message : messages) {
        if (is_system(message)) {
            result.push_back(message);
        }
    }
    for (std::size_t i = oldest_kept; i < messages.size(); ++i) {
        if (!is_system(messages[i])) {
            result.push_back(messages[i]);
        }
    }
    return result;
}

bool is_known_local_model(std::string_view model, const config::Config& config) {
    return std::any_of(config.upstreams.begin(), config.upstreams.end(), [model](const config::UpstreamConfig& u) {
        // Every entry named "local" is searched, not only the first one.
        return u.name == "local" && std::find(u.models.begin(), u.models.end(), model) != u.models.end();
    });
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

}  // namespace kestrune::routing
