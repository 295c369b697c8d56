// A fast scripted upstream for load measurements. It answers every request on
// 127.0.0.1 over HTTP/1.1 with keep-alive, the answer chosen by the request path:
//
//   .../sse/<gap_us>/<count>/...   an event stream of <count> chat chunks, the
//                                  first at once and then one every <gap_us>
//                                  microseconds (0: back to back), each written
//                                  and flushed on its own, then a usage event and
//                                  "data: [DONE]";
//   anything else                  a whole chat completion with usage.
//
// Every stream event carries "t", the steady-clock time (nanoseconds) at which it
// was handed to the socket, so that a client on the same machine can tell how
// long the event took to reach it. Request bodies are read and dropped.
//
//   fake_upstream [--port N] [--threads N] [--lifetime SECONDS]
//
// Prints "listening PORT" once it accepts connections. Ends on SIGINT or SIGTERM,
// or after --lifetime seconds (default 1800) so that a forgotten instance does
// not live on.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view kWholeBody =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the bench upstream."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})";

// Built once: the whole answer is the same bytes every time.
std::string whole_answer(bool keep_alive) {
    std::string out = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
    out += std::to_string(kWholeBody.size());
    out += "\r\nx-request-id: req-bench\r\nx-ratelimit-remaining-requests: 9999\r\n";
    out += keep_alive ? "" : "connection: close\r\n";
    out += "\r\n";
    out += kWholeBody;
    return out;
}

std::string stream_head(bool keep_alive) {
    std::string out =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "transfer-encoding: chunked\r\nx-ratelimit-remaining-requests: 9999\r\n";
    out += keep_alive ? "" : "connection: close\r\n";
    out += "\r\n";
    return out;
}

// One event framed as one chunk, so that it leaves in one write.
std::string chunk(std::string_view payload) {
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, payload.size(), 16);
    std::string out(size, end);
    out += "\r\n";
    out += payload;
    out += "\r\n";
    return out;
}

std::string token_event(unsigned index) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::string payload =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench",)"
        R"("choices":[{"index":0,"delta":{"content":"token "},"finish_reason":null}],"i":)";
    payload += std::to_string(index);
    payload += R"(,"t":)";
    payload += std::to_string(now);
    payload += "}\n\n";
    return chunk(payload);
}

std::string closing_events(unsigned count) {
    std::string usage =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench",)"
        R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":)";
    usage += std::to_string(count);
    usage += R"(,"total_tokens":)";
    usage += std::to_string(12 + count);
    usage += "}}\n\n";
    return chunk(usage) + chunk("data: [DONE]\n\n") + "0\r\n\r\n";
}

struct StreamPlan {
    std::chrono::microseconds gap{0};
    unsigned count = 0;
};

unsigned parse_number(std::string_view text, std::size_t& pos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    pos = static_cast<std::size_t>(end - text.data());
    return ec == std::errc() ? value : 0;
}

std::optional<StreamPlan> stream_plan(std::string_view target) {
    constexpr std::string_view kMarker = "/sse/";
    auto at = target.find(kMarker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t pos = at + kMarker.size();
    StreamPlan plan;
    plan.gap = std::chrono::microseconds(parse_number(target, pos));
    if (pos < target.size() && target[pos] == '/') {
        ++pos;
        plan.count = parse_number(target, pos);
    }
    return plan;
}

// Keeps the request target and drops the body as it arrives: the load tools
// send bodies of up to a few megabytes that nobody here needs.
class DroppingParser : public bhttp::basic_parser<true> {
public:
    DroppingParser() {
        header_limit(64 * 1024);
        body_limit(boost::none);
    }

    std::string target;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view t, int, beast::error_code&) override {
        target.assign(t.data(), t.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

net::awaitable<bool> write_stream(tcp::socket& socket, const StreamPlan& plan, bool keep_alive) {
    const std::string head = stream_head(keep_alive);
    auto [hec, hn] = co_await net::async_write(socket, net::buffer(head), kTuple);
    if (hec) {
        co_return false;
    }
    net::steady_timer timer(socket.get_executor());
    const auto start = Clock::now();
    for (unsigned i = 0; i < plan.count; ++i) {
        if (i > 0 && plan.gap.count() > 0) {
            // Deadlines from the start, so that slow writes do not add up to drift.
            timer.expires_at(start + plan.gap * i);
            co_await timer.async_wait(kTuple);
        }
        const std::string event = token_event(i);
        auto [ec, n] = co_await net::async_write(socket, net::buffer(event), kTuple);
        if (ec) {
            co_return false;
        }
    }
    const std::string tail = closing_events(plan.count);
    auto [tec, tn] = co_await net::async_write(socket, net::buffer(tail), kTuple);
    co_return !tec && keep_alive;
}

net::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> whole_keep_alive,
                           std::shared_ptr<const std::string> whole_close) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    for (;;) {
        DroppingParser parser;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        if (ec) {
            break;
        }
        const bool keep_alive = parser.keep_alive();
        if (auto plan = stream_plan(parser.target)) {
            if (!co_await write_stream(socket, *plan, keep_alive)) {
                break;
            }
            continue;
        }
        const std::string& answer = keep_alive ? *whole_keep_alive : *whole_close;
        auto [wec, wn] = co_await net::async_write(socket, net::buffer(answer), kTuple);
        if (wec || !keep_alive) {
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    auto whole_keep_alive = std::make_shared<const std::string>(whole_answer(true));
    auto whole_close = std::make_shared<const std::string>(whole_answer(false));
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
            if (ec == net::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket), whole_keep_alive, whole_close),
                      net::detached);
    }
}

using ReusePort = net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

tcp::acceptor open_acceptor(net::io_context& context, unsigned short port) {
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.set_option(ReusePort(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor;
}

struct Options {
    unsigned short port = 0;
    unsigned threads = 2;
    unsigned lifetime_secs = 1800;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (name == "--port") {
            options.port = static_cast<unsigned short>(value);
        } else if (name == "--threads") {
            options.threads = std::max(1u, value);
        } else if (name == "--lifetime") {
            options.lifetime_secs = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: fake_upstream [--port N] [--threads N] [--lifetime SECONDS]\n");
        return 2;
    }
    try {
        // One event loop per thread, each with its own acceptor on the shared
        // port: the kernel spreads connections and no loop waits on another.
        std::vector<std::unique_ptr<net::io_context>> contexts;
        for (unsigned i = 0; i < options.threads; ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
        }
        tcp::acceptor first = open_acceptor(*contexts[0], options.port);
        const unsigned short port = first.local_endpoint().port();
        net::co_spawn(*contexts[0], accept_loop(std::move(first)), net::detached);
        for (unsigned i = 1; i < options.threads; ++i) {
            net::co_spawn(*contexts[i], accept_loop(open_acceptor(*contexts[i], port)), net::detached);
        }

        auto stop_all = [&contexts] {
            for (auto& context : contexts) {
                context->stop();
            }
        };
        net::signal_set signals(*contexts[0], SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) { stop_all(); });
        net::steady_timer lifetime(*contexts[0], std::chrono::seconds(options.lifetime_secs));
        lifetime.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) {
                stop_all();
            }
        });

        std::printf("listening %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);

        std::vector<std::thread> threads;
        for (unsigned i = 1; i < options.threads; ++i) {
            threads.emplace_back([&context = *contexts[i]] { context.run(); });
        }
        contexts[0]->run();
        stop_all();
        for (auto& thread : threads) {
            thread.join();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_upstream: %s\n", e.what());
        return 1;
    }
    return 0;
}
