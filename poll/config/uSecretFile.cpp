#include "poll/config/uSecretFile.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "poll/config/uPollConfig.h"

// ---- Platform-specific: owners and mode bits are POSIX's. ----
#ifndef _WIN32
#include <sys/stat.h>
#endif
// --------------------------------------------------------------

namespace tezora {

namespace {

constexpr const char* Remedy = "make it chmod 600 (or 640 owned by root with group ssl-cert)";

std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// What a class of users (its three mode bits) may do, for the message.
std::string Access(unsigned bits) {
  if ((bits & 4u) != 0) return "readable by";
  if ((bits & 2u) != 0) return "writable by";
  return "open to";
}

}  // namespace

std::optional<std::string> SecretFileFault(const std::filesystem::path& path) {
#ifdef _WIN32
  // Windows keeps access in ACLs, which this check does not read.
  (void)path;
  return std::nullopt;
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    throw ETzConfig(path.string() + ": " + std::generic_category().message(errno));
  const unsigned mode = status.st_mode;
  const unsigned others = mode & 07u;
  const unsigned group = (mode >> 3) & 07u;
  std::string why;
  if (others != 0) {
    why = "is " + Access(others) + " others";
  } else if (group != 0 && status.st_uid != 0) {
    why = "is " + Access(group) + " its group but not owned by root";
  } else if ((group & ~4u) != 0) {
    why = "is " + Access(group & ~4u) + " its group";
  } else {
    return std::nullopt;
  }
  return path.string() + " " + why + " (mode " + ModeText(mode) + "); " + Remedy;
#endif
}

}  // namespace tezora
