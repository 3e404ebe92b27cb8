#pragma once

// The platform-specific corner of tezora-read: is stderr a terminal, does
// stdout already hold a log, closed standard streams, and Ctrl-C / SIGTERM as
// a request to stop after the current reading.

#include <atomic>
#include <cstdio>

namespace tezora {

[[nodiscard]] bool StderrIsTerminal();

// Takes each closed one of stdin, stdout and stderr with a descriptor open for
// reading only, before anything else opens a file or socket. Otherwise the
// first socket would take the place of a closed stdout and receive the
// output; this way every write to it fails, as it should.
void ReserveClosedStandardStreams();

// Whether `file` is a seekable file that already holds bytes, as a log does
// when the output is appended to it (">> log.csv"); false for terminals,
// pipes and empty files. The position of `file` is left as it was.
[[nodiscard]] bool FileHasContent(std::FILE* file);

// After this, the first SIGINT or SIGTERM sets StopFlag(); the next one ends
// the program as usual. On Windows the same for Ctrl-C and Ctrl-Break, and a
// console that closes sets StopFlag() and waits for the program to end.
void InstallStopHandlers();
[[nodiscard]] const std::atomic<bool>& StopFlag();

}  // namespace tezora
