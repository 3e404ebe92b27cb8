# The static Qt for 64-bit Windows that scripts/build-qt-windows builds from
# Debian's source and caches, found as its own toolchain file
# (qt.toolchain.cmake) would find it: its packages under the find root, and
# Debian's Qt tools (moc, rcc, uic) as the host tools it was built with.
# TEZORA_WINDOWS_QT names another such Qt.

set(TEZORA_WINDOWS_QT "" CACHE PATH
    "A Qt for Windows to build the window against (default: scripts/build-qt-windows' cache)")
set(windows_qt "${TEZORA_WINDOWS_QT}")
if(NOT windows_qt)
  # Asked at every configure: a changed script caches its Qt under a new name.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-qt-windows --where
                  OUTPUT_VARIABLE windows_qt OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE where_status)
  if(NOT where_status EQUAL 0)
    message(FATAL_ERROR
      "The window needs a Qt for Windows, which is not built yet (${windows_qt}). "
      "scripts/build-qt-windows builds it once (about 1,250 CPU seconds); the preset "
      "windows-terminal builds tezora-read and tezora-sim without it.")
  endif()
endif()
if(NOT EXISTS "${windows_qt}/lib/cmake/Qt6/Qt6Config.cmake")
  message(FATAL_ERROR "${windows_qt} holds no Qt 6 (lib/cmake/Qt6/Qt6Config.cmake)")
endif()
message(STATUS "Qt for Windows: ${windows_qt}")

list(PREPEND CMAKE_PREFIX_PATH "${windows_qt}/lib/cmake")
list(PREPEND CMAKE_FIND_ROOT_PATH "${windows_qt}")
list(PREPEND CMAKE_MODULE_PATH "${windows_qt}/lib/cmake/Qt6/platforms")
set(TEZORA_WINDOWS_QT_PREFIX "${windows_qt}")
