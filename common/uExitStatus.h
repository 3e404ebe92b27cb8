#pragma once

// The exit statuses the programs share: the BSD sysexits values, so that a
// service manager and a script read them alike.

namespace tezora {

inline constexpr int ExitOk = 0;
inline constexpr int ExitUsage = 64;        // EX_USAGE: the command line or a configuration
inline constexpr int ExitNoInput = 66;      // EX_NOINPUT: an input file cannot be read
inline constexpr int ExitUnavailable = 69;  // EX_UNAVAILABLE: a listening port cannot be opened
inline constexpr int ExitSoftware = 70;     // EX_SOFTWARE: an error the program did not expect
inline constexpr int ExitIoError = 74;      // EX_IOERR: output or a file could not be written

}  // namespace tezora
