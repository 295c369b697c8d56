/*
 * Checks that FastClassifier::classify_fast picks an intent, a confidence and a reason from the
 * last user message of a conversation, and that to_lower lowers UTF-8 text by full case mapping.
 * Each Case builds a message list with the msg and user helpers. One parameterized test runs the
 * list through classify_fast and compares the intent by name, the confidence exactly and the
 * reason text. The rows fix the outcomes: a missing or empty last user message gives UNKNOWN at
 * 0.3 with kNoUser, and text that has no keyword gives UNKNOWN at 0.3 with kNoMatch. The ToLower
 * test then checks to_lower against a table of input and expected output bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.h"
#include "intent/lowercase.h"

namespace kestrune::intent {
namespace {

using types::ChatMessage;
using types::ImageUrlPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;
using types::TextPart;

// Sets only role and content, so any other ChatMessage field keeps its default; the content is
// moved in, which hands a Parts list over without building it twice.
ChatMessage msg(MessageRole role, MessageContent content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Every row that expects a match puts its text in a User message; System, Assistant and Tool
// messages are there only to show they are passed over.
ChatMessage user(MessageContent content) { return msg(MessageRole::User, std::move(content)); }

// The two reasons that go with UNKNOWN: kNoUser when the last user message is missing, an empty
// string or an empty parts list, and kNoMatch when it has content but no keyword hit, even content
// that is only an image or only empty text parts.
const std::string kNoUser = "No user message found";
const std::string kNoMatch = "No patterns matched, using default";

// One row of the suite; name doubles as the generated test name and as the printed parameter, so a
// failure shows it rather than a dump of the messages.
struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    Intent intent;
    float confidence;
    std::string reason;
    // Found by googletest through argument-dependent lookup when it prints a failing parameter.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ClassifyFast : public testing::TestWithParam<Case> {};

TEST_P(ClassifyFast, Outcome) {
    const Case& c = GetParam();
    const types::IntentClassification got = FastClassifier::classify_fast(c.messages);
    // Intents are compared through intent_name so a mismatch prints readable names instead of enum
    // numbers.
    EXPECT_EQ(types::intent_name(got.intent), types::intent_name(c.intent));
    // Exact single-precision values: routing compares them with a float threshold.
    EXPECT_EQ(got.confidence, c.confidence);
    // The reason is compared as an exact string, so rewording a reason in the classifier fails
    // these rows.
    EXPECT_EQ(got.reason, c.reason);
}

// An image part with its optional field left empty; rows use it to show an image neither makes a
// message empty nor adds text to be matched.
const types::ImageUrl kImage{"data:image/png;base64,AA==", std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Messages, ClassifyFast,
    testing::Values(
        Case{"empty_list", {}, Intent::UNKNOWN, 0.3f, kNoUser},
        Case{"no_user_role",
             {msg(MessageRole::System, "list the files"), msg(MessageRole::Assistant, "who are you")},
             Intent::UNKNOWN,
             0.3f,
             kNoUser},
        Case{"last_user_empty_text", {user("list the files"), user("")}, Intent::UNKNOWN, 0.3f, kNoUser},
        Case{"last_user_empty_parts", {user(MessageContent::Parts{})}, Intent::UNKNOWN, 0.3f, kNoUser},
        Case{"image_only_is_not_empty",
             {user(MessageContent::Parts{ImageUrlPart{kImage}})},
             Intent::UNKNOWN,
             0.3f,
             kNoMatch},
        Case{"empty_text_parts_are_not_empty",
             {user(MessageContent::Parts{TextPart{""}, TextPart{""}})},
             Intent::UNKNOWN,
             0.3f,
             kNoMatch},
        // Only the last user message counts; later messages of other roles do not.
        Case{"last_user_wins",
             {user("list the files"), msg(MessageRole::Assistant, "done"), user("hello there")},
             Intent::UNKNOWN,
             0.3f,
             kNoMatch},
        Case{"later_tool_message_ignored",
             {user("who are you"), msg(MessageRole::Tool, "build failed with an error")},
             Intent::META,
             0.9f,
             "Matched meta-question keywords"},
        Case{"upper_case_is_lowered", {user("LIST THE FILES")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        // U+212A KELVIN SIGN lower-cases to an ASCII k: full mapping, not ASCII only.
        Case{"full_unicode_mapping",
             {user("LOO\xe2\x84\xaa AT THIS")},
             Intent::VISION,
             0.8f,
             "Matched vision-related keywords"},
        Case{"meta", {user("Who are you?")}, Intent::META, 0.9f, "Matched meta-question keywords"},
        Case{"shell_group_first",
             {user("who are you, and list the files")},
             Intent::SHELL,
             0.8f,
             "Matched shell-related keywords"},
        Case{"trailing_space_is_part_of_keyword", {user("please run")}, Intent::UNKNOWN, 0.3f, kNoMatch},
        Case{"run_with_space", {user("please run it")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
        Case{"word_piece_matches", {user("Explain how these tools work")}, Intent::SHELL, 0.8f,
             "Matched shell-related keywords"},
        Case{"find_where_is_shell",
             {user("find where the config is read")},
             Intent::SHELL,
             0.8f,
             "Matched shell-related keywords"},
        Case{"error_in_is_simple_code",
             {user("syntax error in line 3")},
             Intent::SIMPLE_CODE,
             0.7f,
             "Matched simple code keywords"},
        Case{"bare_error_is_debug", {user("an error occurred")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        Case{"debug", {user("Why is it crashing?")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
        Case{"images_are_not_looked_at",
             {user(MessageContent::Parts{TextPart{"what a crash"}, ImageUrlPart{kImage}})},
             Intent::DEBUG,
             0.75f,
             "Matched debug/error keywords"},
        Case{"vision", {user("see attached mockup")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
        Case{"review_before_architecture",
             {user("Can you review this design?")},
             Intent::REVIEW,
             0.7f,
             "Matched review/analysis keywords"},
        Case{"architecture",
             {user("Please refactor this module")},
             Intent::ARCHITECTURE,
             0.7f,
             "Matched architecture/design keywords"},
        Case{"exploration",
             {user("Where is the config loaded?")},
             Intent::EXPLORATION,
             0.7f,
             "Matched exploration/understanding keywords"},
        // Parts are joined with a line feed, so a keyword split across two
        // parts is not found, while one inside a part is.
        Case{"keyword_split_across_parts",
             {user(MessageContent::Parts{TextPart{"list"}, TextPart{"the files"}})},
             Intent::UNKNOWN,
             0.3f,
             kNoMatch},
        Case{"keyword_inside_second_part",
             {user(MessageContent::Parts{TextPart{"hello"}, ImageUrlPart{kImage}, TextPart{"Explain it"}})},
             Intent::EXPLORATION,
             0.7f,
             "Matched exploration/understanding keywords"}),
    [](const auto& info) { return info.param.name; });

TEST(ToLower, FullMappingFinalSigmaAndStrayBytes) {
    struct LowerCase {
        std::string in;
        std::string out;
    };
    const LowerCase cases[] = {
        {"Hello, WORLD 123", "hello, world 123"},
        {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},      // ÀÉÎ
        {"\xc4\xb0X", "i\xcc\x87x"},                                   // İ becomes two code points
        {"\xe2\x84\xaa", "k"},                                         // Kelvin sign
        {"\xc7\x85", "\xc7\x86"},                                      // title-case Ǆ
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                      // Deseret, four bytes
        {"\xce\xa3", "\xcf\x83"},                                      // Σ alone: not final
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ
        {"\xce\x91\xce\xa3.", "\xce\xb1\xcf\x82."},                    // ΑΣ. : '.' is skipped
        {"\xce\x91\xce\xa3.\xce\x92", "\xce\xb1\xcf\x83.\xce\xb2"},    // ΑΣ.Β : a letter follows
        {"A:\xce\xa3 x", "a:\xcf\x82 x"},                              // skipped before, space after
        {"1\xce\xa3", "1\xcf\x83"},                                    // a digit has no case
        {"A\xff\xce\xa3", "a\xff\xcf\x83"},                            // stray byte before sigma
        {"A\xffZ\xc3", "a\xffz\xc3"},                                  // bad bytes copied through
    };
    // The input is streamed into the failure message so a failing row can be found among the
    // others.
    for (const LowerCase& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kestrune::intent
