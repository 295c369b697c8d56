#include "server/memory_release.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrune::server {

namespace {

namespace asio = boost::asio;

constexpr auto kInterval = std::chrono::seconds(1);
// Free memory below this is left to the allocator to reuse: trimming returns
// pages that the next requests would fault in again.
constexpr std::size_t kKeptFreeBytes = 16 * 1024 * 1024;

}  // namespace

asio::awaitable<void> release_freed_memory() {
#ifdef __GLIBC__
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        // Free chunks of every arena. Pages already returned stay counted, so
        // this also trims again when nothing new was freed: that walk costs a
        // few system calls on pages that are no longer resident.
        if (mallinfo2().fordblks > kKeptFreeBytes) {
            malloc_trim(0);
        }
    }
#else
    co_return;
#endif
}

}  // namespace kestrune::server
