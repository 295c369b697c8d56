// Compiled bodies of Asio's TLS streams, which only the test peers use; the
// service itself speaks TLS through libcurl.
#include <boost/asio/ssl/impl/src.hpp>
