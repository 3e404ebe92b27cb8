#pragma once

// The platform-specific corner of tezora-read: is stderr a terminal, does
// stdout already hold a log, and Ctrl-C / SIGTERM as a request to stop after
// the current reading.

#include <atomic>
#include <cstdio>

namespace tezora {

[[nodiscard]] bool StderrIsTerminal();

// Whether `file` is a seekable file that already holds bytes, as a log does
// when the output is appended to it (">> log.csv"); false for terminals,
// pipes and empty files. The position of `file` is left as it was.
[[nodiscard]] bool FileHasContent(std::FILE* file);

// After this, the first SIGINT or SIGTERM sets StopFlag(); the next one ends
// the program as usual.
void InstallStopHandlers();
[[nodiscard]] const std::atomic<bool>& StopFlag();

}  // namespace tezora
