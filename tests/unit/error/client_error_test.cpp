/*
 * Checks ClientError. error_chain joins the message and its causes outermost first with an arrow
 * separator. The kind predicates map each Kind to flags. debug() renders a one-line struct-like
 * form with every text quoted and escaped.
 */
#include "error/client_error.h"

#include <gtest/gtest.h>

namespace kestrune::error {
namespace {

TEST(ClientErrorTest, ChainJoinsCausesOutermostFirst) {
    // An error with no causes yields its bare message, with no trailing separator.
    EXPECT_EQ(error_chain(ClientError(ClientError::Kind::Other, "alone")), "alone");
    EXPECT_EQ(error_chain(ClientError(ClientError::Kind::Connect, "error sending request for url (http://h/)",
                                      {"Couldn't connect to server", "Failed to connect to h port 80"})),
              "error sending request for url (http://h/) \u2192 Couldn't connect to server \u2192 Failed to "
              "connect to h port 80");
}

TEST(ClientErrorTest, KindFlags) {
    struct Case {
        ClientError::Kind kind;
        bool connect, timeout, body, decode;
    };
    const Case cases[] = {
        {ClientError::Kind::Connect, true, false, false, false},
        {ClientError::Kind::ConnectTimeout, true, true, false, false},
        {ClientError::Kind::Timeout, false, true, false, false},
        {ClientError::Kind::Body, false, false, true, false},
        {ClientError::Kind::Decode, false, false, false, true},
        {ClientError::Kind::Request, false, false, false, false},
    };
    for (const auto& c : cases) {
        const ClientError error(c.kind, "x");
        EXPECT_EQ(error.is_connect(), c.connect);
        EXPECT_EQ(error.is_timeout(), c.timeout);
        EXPECT_EQ(error.is_body(), c.body);
        EXPECT_EQ(error.is_decode(), c.decode);
    }
}

TEST(ClientErrorTest, DebugQuotesTextsOnOneLine) {
    // The fourth argument is the detail text, which shows up only in debug(). The embedded quote
    // and newline come out escaped, so the result stays on one line.
    const ClientError error(ClientError::Kind::Timeout, "say \"hi\"", {"line\nbreak"}, "curl code 28");
    EXPECT_EQ(error.debug(),
              "ClientError { kind: Timeout, message: \"say \\\"hi\\\"\", causes: [\"line\\nbreak\"], detail: \"curl "
              "code 28\" }");
}

}  // namespace
}  // namespace kestrune::error
