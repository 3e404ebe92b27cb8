#pragma once

// Files that hold a secret (a private key, a password) are refused when
// others may read them, as ssh refuses its keys: only the owner may read one,
// or also its group when root owns it (the ssl-cert group's convention).

#include <filesystem>
#include <optional>
#include <string>

namespace tezora {

// What to change in the file at `path`, as "PATH is readable by others (mode
// 0644); make it chmod 600 (or 640 owned by root with group ssl-cert)";
// nothing when its mode is safe. Raises ETzConfig when the file cannot be
// examined.
[[nodiscard]] std::optional<std::string> SecretFileFault(const std::filesystem::path& path);

}  // namespace tezora
