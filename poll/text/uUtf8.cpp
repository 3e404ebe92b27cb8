#include "poll/text/uUtf8.h"

#include <utf8.h>

namespace tezora {

bool IsUtf8(std::string_view text) noexcept {
  return utf8::is_valid(text.begin(), text.end());
}

}  // namespace tezora
