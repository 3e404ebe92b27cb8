// libFuzzer target: what tezora-poll's HTTP layer reads of a request before
// it answers: Accept, Accept-Encoding, Authorization, the target with its
// query, Origin with Sec-Fetch-Site (see uHttpCheck.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

// Boost.URL compiled in here, as in the routes' library.
#include <boost/url/src.hpp>

#include "fuzz/uHttpCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tezora::fuzz::CheckHttpInput({reinterpret_cast<const char*>(data), size});
  return 0;
}
