// Client side of the streaming measurements. It posts a request that asks for an
// event stream, reads the answer as raw bytes on its own socket and times what
// arrives: the time from sending the request to the first event, and for every
// event the delay between the upstream handing it to its socket (the "t" field,
// steady-clock nanoseconds, written by the bench upstream on this machine) and
// its arrival here. An event that arrives in the same read as the one before it
// was held back by someone on the way (or the reader fell behind); such events
// are counted as coalesced.
//
//   stream_probe --port N --path PATH --body FILE [--streams N] [--concurrency N]
//                [--timeout SECONDS] [--late-us N]
//
// With --late-us, events that took longer than that to arrive are counted as
// late: an event held back until the next one comes is late by a whole gap.
//
// Each stream uses its own connection, made before the clock starts. Prints one
// JSON object on standard output. Exits 0 even when streams failed; the counts
// say so.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// `as_tuple` makes each awaited operation return its error code in a tuple instead of throwing, so
// every call site checks the code itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Options {
    unsigned short port = 0;
    // Request target sent in the POST line; parse_options requires it to be non-empty.
    std::string path;
    std::string body_file;
    unsigned streams = 1;
    // Number of workers running streams at once; main starts min(concurrency, streams) of them.
    unsigned concurrency = 1;
    unsigned timeout_secs = 60;
    unsigned late_us = 0;  // 0: nothing counts as late
};

// One per stream. `ok` is set only when the answer ended completely with status 200.
struct StreamResult {
    bool ok = false;
    std::string error;
    // Stays empty when no token event arrived; main then leaves this stream out of the ttfe and
    // last-event figures.
    std::optional<double> ttfe_us;
    // One entry per token event: arrival minus the upstream's "t" stamp, in microseconds.
    std::vector<double> delivery_us;
    unsigned events = 0;
    // For each read that brought k token events, k − 1 is added here; a read with three events
    // adds two.
    unsigned coalesced = 0;
    double last_event_us = 0;  // from sending to the last token event
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Undoes the HTTP/1.1 framing of one response: head, then chunked, sized or
// close-delimited body. Body bytes are appended to `body`.
class ResponseReader {
public:
    // Head moves to ChunkSize, Sized, UntilClose or Done. The chunk states cycle ChunkSize →
    // ChunkData → ChunkEnd until a zero-size chunk leads to Trailer and then Done. Failed and Done
    // are final.
    enum class State { Head, ChunkSize, ChunkData, ChunkEnd, Trailer, Sized, UntilClose, Done, Failed };

    State state() const { return state_; }
    unsigned status() const { return status_; }
    const std::string& failure() const { return failure_; }

    // Bytes are appended to raw_, then step runs until it can make no progress. Only the consumed
    // prefix is erased, so a head, chunk size line or CRLF split across reads waits in raw_ for
    // the next feed.
    void feed(std::string_view bytes, std::string& body) {
        raw_.append(bytes);
        std::size_t pos = 0;
        bool progress = true;
        while (progress && state_ != State::Done && state_ != State::Failed) {
            progress = step(pos, body);
        }
        raw_.erase(0, pos);
    }

    // The peer closed the connection.
    void closed() {
        if (state_ == State::UntilClose) {
            state_ = State::Done;
        } else if (state_ != State::Done) {
            fail("connection closed before the end of the answer");
        }
    }

private:
    // Consumes from offset `pos` into raw_. It returns true when it used bytes or changed state
    // and another step may proceed, and false when it needs more input or has stopped.
    bool step(std::size_t& pos, std::string& body) {
        const std::string_view rest = std::string_view(raw_).substr(pos);
        switch (state_) {
            case State::Head: {
                const auto end = rest.find("\r\n\r\n");
                if (end == std::string_view::npos) {
                    return false;
                }
                read_head(rest.substr(0, end));
                pos += end + 4;
                return true;
            }
            case State::ChunkSize: {
                const auto end = rest.find("\r\n");
                if (end == std::string_view::npos) {
                    return false;
                }
                std::size_t size = 0;
                // The size is hex, so "1a\r\n" gives 26. from_chars stops at the first non-hex
                // character, and anything after the size on that line is ignored.
                auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, size, 16);
                if (ec != std::errc()) {
                    fail("bad chunk size");
                    return false;
                }
                remaining_ = size;
                // A zero-size chunk ends the body; trailer lines follow.
                state_ = size == 0 ? State::Trailer : State::ChunkData;
                pos += end + 2;
                return true;
            }
            case State::ChunkData: {
                if (rest.empty()) {
                    return false;
                }
                // A chunk may arrive over several reads; remaining_ carries the unread count
                // between feeds.
                const std::size_t take = std::min(rest.size(), remaining_);
                body.append(rest.substr(0, take));
                remaining_ -= take;
                pos += take;
                if (remaining_ == 0) {
                    state_ = State::ChunkEnd;
                }
                return true;
            }
            case State::ChunkEnd: {
                // Waits for both bytes, since the CRLF itself may be split across reads.
                if (rest.size() < 2) {
                    return false;
                }
                if (!rest.starts_with("\r\n")) {
                    fail("chunk not followed by CRLF");
                    return false;
                }
                pos += 2;
                state_ = State::ChunkSize;
                return true;
            }
            case State::Trailer: {
                const auto end = rest.find("\r\n");
                if (end == std::string_view::npos) {
                    return false;
                }
                pos += end + 2;
                // Trailer lines are skipped until the empty line, found with `end == 0`, that ends
                // the message.
                if (end == 0) {
                    state_ = State::Done;
                }
                return true;
            }
            case State::Sized: {
                if (rest.empty()) {
                    return false;
                }
                const std::size_t take = std::min(rest.size(), remaining_);
                body.append(rest.substr(0, take));
                remaining_ -= take;
                pos += take;
                if (remaining_ == 0) {
                    state_ = State::Done;
                }
                return true;
            }
            case State::UntilClose:
                body.append(rest);
                pos += rest.size();
                // Everything present has been taken, and nothing more can happen until more bytes
                // arrive or the peer closes.
                return false;
            case State::Done:
            case State::Failed:
                return false;
        }
        // Reached only if the switch falls through with an unlisted state value.
        return false;
    }

    void read_head(std::string_view head) {
        // "HTTP/1.1 200 OK"
        const auto space = head.find(' ');
        if (space == std::string_view::npos || !head.starts_with("HTTP/")) {
            fail("not an HTTP response");
            return;
        }
        // Reads the digits after the first space, so "HTTP/1.1 200 OK" gives 200 and the parse
        // stops at the next space.
        std::from_chars(head.data() + space + 1, head.data() + head.size(), status_);
        // A lower-cased copy lets header names match whatever case the server uses. Each search
        // starts with CRLF, so it only matches at the start of a header line, never in the status
        // line.
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Chunked framing is checked first, so it wins over any content-length header. It matches
        // only this exact spelling, with a single space.
        if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            state_ = State::ChunkSize;
            return;
        }
        const auto length = lower.find("\r\ncontent-length:");
        if (length != std::string::npos) {
            // 17 is the length of "\r\ncontent-length:", so `at` starts just past the colon.
            std::size_t at = length + 17;
            while (at < lower.size() && lower[at] == ' ') {
                ++at;
            }
            std::from_chars(lower.data() + at, lower.data() + lower.size(), remaining_);
            // A zero length means no body, so the answer is already complete.
            state_ = remaining_ == 0 ? State::Done : State::Sized;
            return;
        }
        // With neither header, the body runs until the peer closes.
        state_ = State::UntilClose;
    }

    void fail(std::string why) {
        state_ = State::Failed;
        failure_ = std::move(why);
    }

    State state_ = State::Head;
    std::string raw_;
    unsigned status_ = 0;
    std::size_t remaining_ = 0;
    std::string failure_;
};

// Takes every complete event out of `body`; returns how many token events
// (those with a "t" stamp) it found.
unsigned take_events(std::string& body, long long arrival_ns, StreamResult& result) {
    // Events end at a blank line. Events without a "t" stamp, such as the usage event and "data:
    // [DONE]", are dropped without being counted. A trailing partial event stays in `body` for the
    // next read.
    unsigned found = 0;
    std::size_t start = 0;
    for (;;) {
        const auto end = body.find("\n\n", start);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view event = std::string_view(body).substr(start, end - start);
        start = end + 2;
        const auto stamp = event.find("\"t\":");
        if (stamp == std::string_view::npos) {
            continue;
        }
        long long sent_ns = 0;
        std::from_chars(event.data() + stamp + 4, event.data() + event.size(), sent_ns);
        // Both clocks are the steady clock of this machine. The arrival time is taken when the
        // read completes, so the delay also includes any lag in this reader.
        result.delivery_us.push_back(static_cast<double>(arrival_ns - sent_ns) / 1000.0);
        ++found;
    }
    body.erase(0, start);
    return found;
}

net::awaitable<StreamResult> run_stream(tcp::endpoint endpoint, const std::string& request) {
    StreamResult result;
    tcp::socket socket(co_await net::this_coro::executor);
    // The connection is made before `sent` is taken, so connect time is left out of the time to
    // first event.
    auto [cec] = co_await socket.async_connect(endpoint, kTuple);
    if (cec) {
        result.error = "connect: " + cec.message();
        co_return result;
    }
    boost::system::error_code ignored;
    // Disabling Nagle's algorithm lets the small request leave at once rather than wait for more
    // data.
    socket.set_option(tcp::no_delay(true), ignored);

    const auto sent = Clock::now();
    auto [wec, wn] = co_await net::async_write(socket, net::buffer(request), kTuple);
    if (wec) {
        result.error = "write: " + wec.message();
        co_return result;
    }
    ResponseReader reader;
    std::string body;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), kTuple);
        const auto arrived = Clock::now();
        const long long arrived_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count();
        // On a read error, including end of stream, closed() decides whether the answer ended
        // properly (close-delimited) or was cut short.
        if (ec) {
            reader.closed();
        } else {
            reader.feed(std::string_view(buffer.data(), n), body);
        }
        // Events are taken before the state checks, so those in the final read still count.
        const unsigned found = take_events(body, arrived_ns, result);
        if (found > 0) {
            if (!result.ttfe_us) {
                result.ttfe_us = micros(arrived - sent);
            }
            result.last_event_us = micros(arrived - sent);
            result.events += found;
            // Several token events in one read mean all but the first were held back somewhere.
            result.coalesced += found - 1;
        }
        if (reader.state() == ResponseReader::State::Failed) {
            result.error = reader.failure();
            break;
        }
        if (reader.state() == ResponseReader::State::Done) {
            // A fully framed answer counts as ok only with status 200.
            result.ok = reader.status() == 200;
            if (!result.ok) {
                result.error = "status " + std::to_string(reader.status());
            }
            break;
        }
        if (ec) {
            result.error = "read: " + ec.message();
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return result;
}

// Shared by all workers. The single-threaded io_context runs them in turn, so `next` and `results`
// are used without locks.
struct Run {
    tcp::endpoint endpoint;
    std::string request;
    unsigned total = 0;
    unsigned next = 0;
    std::vector<StreamResult> results;
};

net::awaitable<void> worker(Run& run) {
    while (run.next < run.total) {
        // The slot is claimed before the await, so another worker cannot take the same stream.
        // Results are stored in order of completion.
        ++run.next;
        run.results.push_back(co_await run_stream(run.endpoint, run.request));
    }
}

// Takes the vector by value and sorts it, then picks the nearest rank: index = round(p/100 × (n −
// 1)). With n = 10 and p = 90, 8.1 + 0.5 gives index 8. p = 100 gives the maximum. An empty list
// gives −1.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

bool parse_options(int argc, char** argv, Options& options) {
    // Arguments come in name/value pairs; an odd argc guarantees that no name is left without a
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        // A non-numeric value gives 0, which the max(1u, …) clamps below raise to 1.
        const auto number = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        if (name == "--port") {
            options.port = static_cast<unsigned short>(number);
        } else if (name == "--path") {
            options.path = value;
        } else if (name == "--body") {
            options.body_file = value;
        } else if (name == "--streams") {
            options.streams = std::max(1u, number);
        } else if (name == "--concurrency") {
            options.concurrency = std::max(1u, number);
        } else if (name == "--timeout") {
            options.timeout_secs = std::max(1u, number);
        } else if (name == "--late-us") {
            options.late_us = number;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.port != 0 && !options.path.empty() && !options.body_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: stream_probe --port N --path PATH --body FILE [--streams N] [--concurrency N] "
                     "[--timeout SECONDS] [--late-us N]\n");
        return 2;
    }
    std::ifstream file(options.body_file, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "stream_probe: cannot read %s\n", options.body_file.c_str());
        return 2;
    }
    const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    Run run;
    run.endpoint = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
    run.total = options.streams;
    // Sends connection: close, so each stream's connection ends after one answer. The
    // content-length is the file's exact size.
    run.request = "POST " + options.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
                  "accept: text/event-stream\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;

    net::io_context context(1);
    const auto started = Clock::now();
    // Never more workers than streams, so no worker starts with nothing to do.
    for (unsigned i = 0; i < std::min(options.concurrency, options.streams); ++i) {
        net::co_spawn(context, worker(run), net::detached);
    }
    // Bounded whatever the peer does: streams unfinished at the deadline count
    // as failed.
    net::steady_timer deadline(context, std::chrono::seconds(options.timeout_secs));
    bool timed_out = false;
    deadline.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) {
            timed_out = true;
            context.stop();
        }
    });
    unsigned finished = 0;
    // run_one until every stream is in, so that the deadline timer does not keep
    // the loop alive once the work is done.
    while (!context.stopped() && run.results.size() < options.streams) {
        // Runs one handler at a time. The loop stops once the deadline stops the context or every
        // stream has a result.
        context.run_one();
    }
    finished = static_cast<unsigned>(run.results.size());
    const double wall_s = std::chrono::duration<double>(Clock::now() - started).count();

    std::vector<double> ttfe;
    std::vector<double> delivery;
    std::vector<double> last;
    unsigned ok = 0;
    unsigned events = 0;
    unsigned coalesced = 0;
    unsigned late = 0;
    // A timeout is reported ahead of any stream's own error.
    std::string first_error = timed_out ? "timed out" : "";
    for (const auto& r : run.results) {
        ok += r.ok ? 1 : 0;
        events += r.events;
        coalesced += r.coalesced;
        if (r.ttfe_us) {
            ttfe.push_back(*r.ttfe_us);
            // The last-event time is kept only for streams that saw a token event, matching the
            // ttfe list.
            last.push_back(r.last_event_us);
        }
        delivery.insert(delivery.end(), r.delivery_us.begin(), r.delivery_us.end());
        if (options.late_us > 0) {
            // Counts only when --late-us is given; each token event slower than that adds one.
            late += static_cast<unsigned>(std::count_if(r.delivery_us.begin(), r.delivery_us.end(), [&](double d) {
                return d > static_cast<double>(options.late_us);
            }));
        }
        if (!r.ok && first_error.empty()) {
            first_error = r.error;
        }
    }
    std::ostringstream out;
    out << "{\"streams\":" << options.streams << ",\"finished\":" << finished << ",\"ok\":" << ok
        << ",\"events\":" << events << ",\"coalesced\":" << coalesced << ",\"late\":" << late << ",\"wall_s\":" << wall_s
        << ",\"ttfe_us\":{\"p50\":" << percentile(ttfe, 50) << ",\"p90\":" << percentile(ttfe, 90)
        << ",\"max\":" << percentile(ttfe, 100) << "},\"delivery_us\":{\"p50\":" << percentile(delivery, 50)
        << ",\"p99\":" << percentile(delivery, 99) << ",\"max\":" << percentile(delivery, 100)
        << "},\"last_event_us\":{\"p50\":" << percentile(last, 50) << "},\"error\":\"";
    // Quotes and backslashes are escaped, and control characters become spaces, so the error
    // string stays valid inside the JSON output.
    for (char c : first_error) {
        if (c == '"' || c == '\\') {
            out << '\\';
        }
        out << (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    out << "\"}\n";
    std::fputs(out.str().c_str(), stdout);
    return 0;
}
