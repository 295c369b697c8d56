#include "intent/fast_classifier.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "intent/lowercase.h"

namespace kestrune::intent {
namespace {

using types::Intent;

struct KeywordGroup {
    Intent intent;
    float confidence;
    std::string_view reason;
    std::initializer_list<std::string_view> keywords;
};

// Testing order matters: the first group with a hit wins, so the broad shell
// words shadow everything after them ("test" inside "latest", "ls " inside
// "tools "), and "error in" is tried before the bare "error".
const KeywordGroup kGroups[] = {
    {Intent::SHELL,
     0.8f,
     "Matched shell-related keywords",
     {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
      "run ", "execute ", "build", "compile", "test"}},
    {Intent::META,
     0.9f,
     "Matched meta-question keywords",
     {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
    {Intent::SIMPLE_CODE,
     0.7f,
     "Matched simple code keywords",
     {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
      "shorten", "simplify"}},
    {Intent::DEBUG,
     0.75f,
     "Matched debug/error keywords",
     {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
    {Intent::VISION,
     0.8f,
     "Matched vision-related keywords",
     {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
    {Intent::REVIEW,
     0.7f,
     "Matched review/analysis keywords",
     {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
    {Intent::ARCHITECTURE,
     0.7f,
     "Matched architecture/design keywords",
     {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement", "plan "}},
    {Intent::EXPLORATION,
     0.7f,
     "Matched exploration/understanding keywords",
     {"how does", "how does this work", "where is", "find where", "understand", "explain", "document",
      "show me the"}},
};

types::IntentClassification unknown(std::string_view reason) {
    return {Intent::UNKNOWN, 0.3f, std::string(reason)};
}

}  // namespace

types::IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages) {
    auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const types::ChatMessage& m) {
        return m.role == types::MessageRole::User;
    });
    if (last_user == messages.rend()) {
        return unknown("No user message found");
    }
    const types::MessageContent& content = last_user->content;
    // Emptiness is judged on the shape: a list of parts that holds no text is
    // not empty and goes on to the keyword tests (and matches none).
    bool empty = content.is_text() ? content.text()->empty() : content.parts()->empty();
    if (empty) {
        return unknown("No user message found");
    }
    // Lower-casing the joined text equals joining the lower-cased parts: the
    // line feeds between parts are neither cased nor case-ignorable, so no
    // final-sigma decision looks across them.
    const std::string lowered = to_lower(content.text_content());
    const std::string_view text(lowered);
    for (const KeywordGroup& group : kGroups) {
        for (std::string_view keyword : group.keywords) {
            if (text.find(keyword) != std::string_view::npos) {
                return {group.intent, group.confidence, std::string(group.reason)};
            }
        }
    }
    return unknown("No patterns matched, using default");
}

}  // namespace kestrune::intent
