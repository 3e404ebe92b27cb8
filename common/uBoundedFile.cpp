#include "common/uBoundedFile.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

// ---- Platform-specific: file kinds and non-blocking opens are POSIX's. ----
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
// ---------------------------------------------------------------------------

namespace tezora {

namespace {

constexpr std::size_t ChunkBytes = 64 * 1024;

[[noreturn]] void Fail(const std::filesystem::path& path, std::string_view why) {
  throw ETzFileRead(path.string() + ": " + std::string(why));
}

[[noreturn]] void TooLarge(std::string_view name, std::size_t limit) {
  throw ETzFileRead(std::string(name) + ": larger than the limit of " + ByteSizeText(limit));
}

std::string Wanted(TFileKinds kinds) {
  return kinds == TFileKinds::Regular ? "not a regular file"
                                      : "not a regular file, pipe or terminal";
}

#ifndef _WIN32
[[noreturn]] void FailErrno(const std::filesystem::path& path) {
  Fail(path, std::generic_category().message(errno));
}

std::string KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

// Whether a file of `mode` may be opened at all for `kinds`; a character
// device must then still be a terminal.
bool MayOpen(mode_t mode, TFileKinds kinds) {
  if (S_ISREG(mode)) return true;
  return kinds == TFileKinds::RegularOrStream && (S_ISFIFO(mode) || S_ISCHR(mode));
}

class TFile {
 public:
  explicit TFile(int fd) noexcept : FFd(fd) {}
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile() { ::close(FFd); }

 private:
  int FFd;
};

std::string ReadPosix(const std::filesystem::path& path, std::size_t limit, TFileKinds kinds) {
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device may do something.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) FailErrno(path);
  if (!MayOpen(status.st_mode, kinds)) Fail(path, KindText(status.st_mode) + ", " + Wanted(kinds));
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > limit)
    TooLarge(path.string(), limit);
  // Without O_NONBLOCK only where waiting is meant: a FIFO that tezora-read
  // was told to read. A regular file swapped for a FIFO meanwhile opens at
  // once and is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (!S_ISFIFO(status.st_mode) || kinds == TFileKinds::Regular) flags |= O_NONBLOCK;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) FailErrno(path);
  const TFile file(fd);
  if (::fstat(fd, &status) != 0) FailErrno(path);
  if (!MayOpen(status.st_mode, kinds) || (S_ISCHR(status.st_mode) && ::isatty(fd) == 0))
    Fail(path, KindText(status.st_mode) + ", " + Wanted(kinds));
  // A terminal is read as it is typed, up to its end of file.
  if (S_ISCHR(status.st_mode)) {
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) FailErrno(path);
  }

  std::string text;
  std::array<char, ChunkBytes> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      FailErrno(path);
    }
    if (got == 0) return text;
    if (static_cast<std::size_t>(got) > limit - text.size()) TooLarge(path.string(), limit);
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}
#endif

}  // namespace

std::string ByteSizeText(std::size_t bytes) {
  constexpr std::size_t KiB = 1024;
  if (bytes != 0 && bytes % (KiB * KiB) == 0) return std::to_string(bytes / (KiB * KiB)) + " MiB";
  if (bytes != 0 && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string ReadBoundedFile(const std::filesystem::path& path, std::size_t limit,
                            TFileKinds kinds) {
#ifndef _WIN32
  return ReadPosix(path, limit, kinds);
#else
  // Windows has no FIFOs in its file system, and opening a file never waits.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) Fail(path, error.message());
  if (std::filesystem::is_directory(status) ||
      (kinds == TFileKinds::Regular && !std::filesystem::is_regular_file(status)))
    Fail(path, Wanted(kinds));
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, "cannot be opened");
  return ReadBoundedStream(in, limit, path.string());
#endif
}

std::string ReadBoundedStream(std::istream& in, std::size_t limit, std::string_view name) {
  std::string text;
  std::array<char, ChunkBytes> chunk{};
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > limit - text.size()) TooLarge(name, limit);
    text.append(chunk.data(), got);
  }
  if (in.bad()) throw ETzFileRead(std::string(name) + ": cannot be read");
  return text;
}

}  // namespace tezora
