#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "stats/stats.h"

namespace kestrune::stats {

// The /stats body: one compact JSON object with the store's counters and their
// sums, the per-model and per-profile breakdowns, and the configuration facts
// needed to read them (upstream URLs, upstream list without keys, the two
// `enabled` flags). Keys are in ascending byte order at every level. The caller
// holds the store's lock (shared is enough) for the duration of the call.
std::string stats_document(const Stats& stats, std::uint64_t requests_processed,
                           const config::Config& config);

}  // namespace kestrune::stats
