#include <mutex>

#include "server/endpoints.h"
#include "stats/stats_document.h"

namespace kestrune::server {

boost::asio::awaitable<HandlerResult> stats_handler(StatePtr state, http::Request) {
    // The counter is read under its own lock first; the store's shared lock is
    // then held for the whole document so that its numbers are one snapshot.
    const std::uint64_t processed = state->requests_processed->read();
    std::string body;
    {
        std::shared_lock lock(state->stats->mutex);
        body = stats::stats_document(state->stats->stats, processed, state->config);
    }
    co_return json_response(200, std::move(body));
}

}  // namespace kestrune::server
