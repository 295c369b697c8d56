/*
 * Builds a copy of the state with a new pipeline from the same executor and configuration, sharing
 * the client, counter and statistics.
 */
#include "server/app_state.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::server {

AppState AppState::clone() const {
    auto fresh = pipeline::Pipeline::create(executor, config);
    if (!fresh) {
        std::fputs("Failed to clone pipeline\n", stderr);
        std::abort();
    }
    return AppState{config, std::move(*fresh), client, requests_processed, stats, executor};
}

}  // namespace kestrune::server
