#pragma once

// Files that a configuration or a command line names are read whole into
// memory, so each read has a bound: a file larger than it is refused, and
// never read past it. The daemon takes regular files only (symbolic links
// followed) and never blocks on one that is not: a FIFO nobody writes to, a
// device, a directory or a socket is refused at once. tezora-read also takes
// a pipe or a terminal, which it reads to their end.

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "protocol/uTezoraException.h"

namespace tezora {

// A named file that cannot be read; the message is "PATH: why".
class ETzFileRead : public Exception {
 public:
  using Exception::Exception;
};

// A list of meters (a targets file) or a configuration that holds one.
inline constexpr std::size_t MaxListFileBytes = 16 * 1024 * 1024;
// A certificate chain, a CA file, a private key or a password file.
inline constexpr std::size_t MaxKeyFileBytes = 1024 * 1024;

enum class TFileKinds {
  Regular,         // regular files only
  RegularOrStream  // also a FIFO (waited for) or a terminal
};

// "16 MiB": a bound as the messages and the help show it.
[[nodiscard]] std::string ByteSizeText(std::size_t bytes);

// The bytes of the file at `path`, at most `limit` of them. Raises ETzFileRead
// when it cannot be opened or read, is not of `kinds`, or holds more.
[[nodiscard]] std::string ReadBoundedFile(const std::filesystem::path& path, std::size_t limit,
                                          TFileKinds kinds);

// The bytes of `in` up to its end, at most `limit` of them; raises ETzFileRead
// as "NAME: why" when it holds more or cannot be read. Reads at most one
// chunk past the limit.
[[nodiscard]] std::string ReadBoundedStream(std::istream& in, std::size_t limit,
                                            std::string_view name);

}  // namespace tezora
