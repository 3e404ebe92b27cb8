// Boost.Asio's TLS layer, compiled once (see link/uAsio.cpp) for the HTTP
// endpoint and whatever links it.
#include <boost/asio/ssl/impl/src.hpp>
