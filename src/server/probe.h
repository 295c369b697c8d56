#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

namespace kestrune::server {

// Starts a detached TCP reachability check of "host:port" and returns at once.
// Within 5 seconds it logs one line: reachable, unreachable (with the error) or
// timed out; the connection, if made, is closed without sending anything.
void probe_upstream(boost::asio::any_io_executor executor, std::string target);

// The host part of a base URL: without leading "https://" and "http://"
// prefixes (each as often as it occurs), up to the first "/".
std::string probe_host(std::string_view base_url);

}  // namespace kestrune::server
