// Boost.Asio's compiled part, built once for the whole project. Every target
// that includes Asio links tezora_asio and so sees
// BOOST_ASIO_SEPARATE_COMPILATION: its translation units declare Asio's
// non-template functions instead of compiling them again, inline, each time.
#include <boost/asio/impl/src.hpp>
