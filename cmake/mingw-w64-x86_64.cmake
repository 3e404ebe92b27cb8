# Cross-builds the terminal programs for 64-bit Windows with Debian's
# MinGW-w64 (g++-mingw-w64-x86-64-posix: std::thread on winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEZORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEZORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEZORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TEZORA_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW tree only: the build machine's
# /usr/include would bring glibc's headers into a Windows program. The
# header-only libraries the programs use are let in one folder at a time
# (cmake/DesktopOnly.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${TEZORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs to carry: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
