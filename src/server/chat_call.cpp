/*
 * Builds the outgoing chat-completion requests and works on their answers. remote_chat_call and
 * local_chat_call serialise a request into a POST for a remote upstream or for the local model
 * service. append_rate_limit_headers copies an upstream's limit headers onto the client's
 * response. plan_fast_route decides, through the fast classifier and the configured intent list,
 * whether a request goes to the local model, and cuts the conversation to the local budget.
 * body_size_estimate counts text for logging, and utf8_lossy makes peer bodies printable.
 */
#include "server/chat_call.h"

#include <algorithm>

#include "intent/fast_classifier.h"
#include "routing/auth.h"
#include "routing/context_budget.h"

namespace kestrune::server {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// lower_prefix must already be lowercase, because only text is folded. Example:
// "X-RateLimit-Remaining" matches "x-ratelimit-".
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) {
            return false;
        }
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

RemoteChatCall remote_chat_call(const config::UpstreamSelection& selection,
                                const std::optional<std::string>& authorization,
                                const types::ChatCompletionRequest& chat) {
    RemoteChatCall call;
    call.request.method = "POST";
    // The path is appended to the selection's base URL as given, so a base ending in "/v1" yields
    // ".../v1/chat/completions".
    call.request.url = selection.url + "/chat/completions";
    call.request.headers.push_back({"content-type", "application/json"});
    // The selection's own key takes precedence; the client's header is forwarded only when the
    // selection has no key.
    routing::RemoteAuth auth = routing::remote_authorization(selection, authorization);
    if (auth.authorization) {
        call.request.headers.push_back({"authorization", std::move(*auth.authorization)});
    }
    if (selection.user_agent) {
        call.request.headers.push_back({"user-agent", *selection.user_agent});
    }
    // source views a string literal returned by remote_authorization, so it stays valid after auth
    // is gone.
    call.auth_source = auth.source;
    call.request.body = types::write_chat_request(chat);
    return call;
}

http::ClientRequest local_chat_call(const config::Config& config, const types::ChatCompletionRequest& chat) {
    http::ClientRequest request;
    request.method = "POST";
    // The configured endpoint is used whole, with no path appended, unlike remote_chat_call.
    request.url = config.llm.endpoint;
    request.headers.push_back({"content-type", "application/json"});
    request.body = types::write_chat_request(chat);
    return request;
}

void append_rate_limit_headers(http::Headers& out, const http::Headers& upstream) {
    for (const auto& header : upstream) {
        // Names match in any ASCII case. A value that holds a non-header byte is dropped, not
        // passed on.
        if ((starts_with_ignoring_case(header.name, "x-ratelimit-") ||
             starts_with_ignoring_case(header.name, "x-request-limit")) &&
            routing::is_header_text(header.value)) {
            out.push_back(header);
        }
    }
}

std::uint64_t body_size_estimate(const types::ChatCompletionRequest& chat) {
    // The size of text_content() without building it: the estimate is taken
    // for every request, and the messages may hold megabytes.
    std::uint64_t total = 0;
    for (const auto& message : chat.messages) {
        if (const std::string* text = message.content.text()) {
            total += text->size();
            continue;
        }
        std::uint64_t texts = 0;
        for (const types::ContentPart& part : *message.content.parts()) {
            if (const auto* text = std::get_if<types::TextPart>(&part)) {
                total += text->text.size();
                ++texts;
            }
        }
        // Counts text the same way as text_size in context_budget: n text parts add n-1 joining
        // bytes, and a message with no text part adds nothing.
        total += texts > 0 ? texts - 1 : 0;  // the line feeds that join the parts
    }
    return total;
}

std::optional<FastRoutePlan> plan_fast_route(const config::Config& config, const types::ChatCompletionRequest& chat,
                                             bool skip_classification) {
    // A model that the "local" upstream already lists is never classified, so its conversation is
    // not cut here.
    if (skip_classification || routing::is_known_local_model(chat.model, config)) {
        return std::nullopt;
    }
    const types::IntentClassification verdict = intent::FastClassifier::classify_fast(chat.messages);
    const std::string_view name = types::intent_name(verdict.intent);
    const auto& listed = config.routing.fast_local_intents;
    // Configured intent entries compare with the intent name in any ASCII case.
    const bool is_listed = std::any_of(listed.begin(), listed.end(),
                                       [&](const std::string& entry) { return equal_ignoring_ascii_case(entry, name); });
    // A NaN confidence compares false and never qualifies.
    if (!is_listed || !(verdict.confidence >= config.routing.confidence_threshold)) {
        return std::nullopt;
    }
    // kept may be empty when even the newest message does not fit; the plan is still returned.
    return FastRoutePlan{name, verdict.confidence,
                         routing::truncate_for_local(chat.messages, routing::local_token_budget(config.llm.max_context))};
}

}  // namespace kestrune::server

namespace kestrune::server {

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t min = 0;
        // Continuation bytes, C0, C1 and F5..FF are not accepted as lead bytes here; they leave
        // len at 0 and are replaced one byte at a time.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        }
        // When len is 0 the masked value is unused, because the len == 0 test below rejects the
        // byte first.
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        std::size_t k = 1;
        // Stops at the end of input or at the first byte that is not a continuation byte, leaving
        // k as the number of bytes taken.
        for (; len != 0 && k < len && i + k < s.size(); ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // min rejects overlong forms, for example E0 80 80, which decodes below 0x800. The
        // D800..DFFF surrogate range is refused as well.
        if (len == 0 || k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement per maximal invalid prefix, then resynchronise.
            out += kReplacement;
            // Example: E2 82 41 stops at k = 2, so E2 82 becomes one replacement and decoding
            // resumes at 41, which is copied as ASCII.
            i += (len == 0) ? 1 : std::max<std::size_t>(k, 1);
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace kestrune::server
