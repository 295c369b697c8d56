#pragma once

#include <boost/asio/awaitable.hpp>

namespace kestrune::server {

// Hands memory that the allocator keeps free back to the system, checking once
// a second. Bursts of large bodies (64 concurrent 1 MB requests take about a
// quarter of a gigabyte) leave glibc's per-thread heaps full of free pages that
// it would otherwise keep for the life of the process, because live blocks
// near the top of a heap stop it from shrinking. Runs until its executor stops;
// does nothing on other C libraries.
boost::asio::awaitable<void> release_freed_memory();

}  // namespace kestrune::server
