#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.h"

namespace kestrune::test {

// One piece of a chunked response body.
struct Chunk {
    std::string data;
    // Sent only after FakePeer::release() has granted a permit (one per chunk).
    bool gated = false;
    // Waited before the chunk is sent (after the gate, if any).
    std::chrono::milliseconds delay{0};
};

// How a scripted exchange ends.
enum class Ending {
    Complete,         // the whole response; the connection then serves the next request
    CloseBeforeHead,  // the request is read, then the connection closes without a byte
    CloseAfterHead,   // the head is sent, then the connection closes
    CloseMidBody,     // head, then every chunk without the last-chunk marker, or the first
                      // half of a whole body; then the connection closes
    StallBeforeHead,  // the request is read and never answered
    StallMidBody,     // as CloseMidBody, but the connection is then held open
};

// One scripted answer. Stalled connections stay open until the client closes
// them or the peer is destroyed.
struct Scripted {
    unsigned status = 200;
    std::string reason;   // empty: the standard phrase
    http::Headers headers;  // sent as given, in order
    // A whole body, framed with content-length unless `headers` already frame it.
    std::string body;
    // When non-empty, the body is sent with chunked transfer coding, one chunk
    // each, and `body` is ignored.
    std::vector<Chunk> chunks;
    // When set, exactly these bytes are sent instead of a response and the
    // connection closes (a malformed head, a broken chunk, …).
    std::optional<std::string> raw;
    Ending ending = Ending::Complete;

    static Scripted json(unsigned status, std::string body);
    static Scripted text(unsigned status, std::string body);
};

struct RecordedRequest {
    std::string method;
    std::string target;     // as sent: path and query
    http::Headers headers;  // lower-case names, every value, arrival order
    std::string body;
    std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next…
};

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, served by a
// thread of its own. It records every request and answers each from, in this
// order: the handler if one is set, else the queue of enqueued answers, else a
// 404 "no scripted response".
class FakePeer {
public:
    struct Options {
        // HTTPS with a certificate for 127.0.0.1 that this peer signed itself
        // (made at start-up); a verifying client must refuse it.
        bool tls = false;
    };

    FakePeer();
    explicit FakePeer(Options options);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void enqueue(Scripted answer);
    // Called on the peer's thread for every request; replaces the queue.
    void set_handler(std::function<Scripted(const RecordedRequest&)> handler);
    // Lets `count` more gated chunks go, on any connection, in the order they wait.
    void release(std::size_t count = 1);

    // "http://127.0.0.1:PORT" (https with TLS), without a trailing slash.
    std::string url() const;
    std::uint16_t port() const;

    std::vector<RecordedRequest> requests() const;
    // Waits, at most `limit`, until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t connections_accepted() const;
    // Connections that ended, whichever side closed them.
    std::size_t connections_closed() const;
    bool wait_for_closed_connections(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Body bytes written so far, all connections together (what the client's
    // socket accepted, not what it read).
    std::size_t body_bytes_sent() const;
    // Waits, at most `limit`, until the count stops growing for `quiet`: the
    // peer is then blocked on a full connection (or has nothing more to send).
    std::size_t wait_until_body_bytes_settle(std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A loopback port that refuses connections: the socket is bound, so no one else
// takes the port meanwhile, but it never listens.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kestrune::test
