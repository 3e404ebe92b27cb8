#pragma once

// Files compiled into the program, so that it serves them without reading
// anything at run time: cmake/EmbedFiles.cmake writes their source.

#include <string_view>
#include <vector>

namespace tezora {

struct TEmbeddedFile {
  std::string_view Name;   // "page.js"
  std::string_view Bytes;  // the file as it was at build time
  std::string_view ETag;   // quoted, from the bytes' SHA-256
};

// The status page's own files and the dygraphs files it uses.
[[nodiscard]] const std::vector<TEmbeddedFile>& PageFiles();

}  // namespace tezora
