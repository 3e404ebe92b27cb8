# The desktop programs alone: tezora-read, tezora-sim and the window, for a
# platform that has none of the daemon's libraries (SQLite, yaml-cpp,
# OpenSSL, libmosquitto), as the Windows cross-build. The terminal programs
# need header-only libraries only; the window needs Qt, which for Windows is
# the static one of scripts/build-qt-windows (cmake/WindowsQt.cmake).

find_package(Threads REQUIRED)

# The header-only libraries, from the build machine's /usr/include one folder
# each: the folder itself on the include path would shadow the target's C
# library with the build machine's.
set(TEZORA_HOST_HEADERS_DIR /usr/include CACHE PATH
    "Where the header-only libraries (boost, CLI, nlohmann) are installed")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(library boost CLI nlohmann)
  if(NOT IS_DIRECTORY ${TEZORA_HOST_HEADERS_DIR}/${library})
    message(FATAL_ERROR "${TEZORA_HOST_HEADERS_DIR}/${library} is missing: install the libraries "
                        "that scripts/install-deps names")
  endif()
  file(MAKE_DIRECTORY ${host_headers})
  file(CREATE_LINK ${TEZORA_HOST_HEADERS_DIR}/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()
foreach(target Boost::headers CLI11::CLI11 nlohmann_json::nlohmann_json)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${host_headers})
endforeach()

add_library(tezora_asio INTERFACE)
target_compile_definitions(tezora_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tezora_asio INTERFACE Boost::headers Threads::Threads)

if(WIN32)
  # Windows 10 and later: the first with a console that shows UTF-8. Without
  # NOMINMAX, <windows.h> (through Asio) turns std::min and std::max into
  # macros. Boost's system messages come in UTF-8, as everything else printed.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(tezora_asio INTERFACE ws2_32 mswsock)
endif()

if(TEZORA_WINDOW)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    include(cmake/WindowsQt.cmake)
  endif()
  set(TEZORA_QT_COMPONENTS Widgets)
  if(TEZORA_TESTS)
    list(APPEND TEZORA_QT_COMPONENTS Test)
  endif()
  find_package(Qt6 REQUIRED COMPONENTS ${TEZORA_QT_COMPONENTS})
endif()

include(cmake/ManPages.cmake)

add_subdirectory(protocol)
add_subdirectory(common)
add_subdirectory(link)
add_subdirectory(sim)
add_subdirectory(reading)
add_subdirectory(formats)
add_subdirectory(reader)
if(TEZORA_WINDOW)
  add_subdirectory(forms)
  add_subdirectory(app)
endif()

# The Windows programs are tested under Wine (tests/windows).
if(TEZORA_TESTS AND WIN32 AND CMAKE_CROSSCOMPILING)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The zip for Windows users, beside the Debian package: scripts/package. It
# is made with the window, whose Qt brings the notices the zip must carry.
if(WIN32 AND TEZORA_WINDOW)
  find_program(TEZORA_ZIP zip REQUIRED)
  set(TEZORA_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/tezora-windows-x86_64-${PROJECT_VERSION}.zip)
  set(qt_notices ${TEZORA_WINDOWS_QT_PREFIX}/share/notices)
  file(GLOB_RECURSE qt_notice_files ${qt_notices}/*)
  file(GLOB notice_templates ${PROJECT_SOURCE_DIR}/packaging/windows/*)
  add_custom_command(
    OUTPUT ${TEZORA_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -DWINDOW=$<TARGET_FILE:TezoraK2Demo> -DREAD=$<TARGET_FILE:tezora-read>
            -DSIM=$<TARGET_FILE:tezora-sim> -DSTRIP=${CMAKE_STRIP} -DZIP=${TEZORA_ZIP}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DQT_NOTICES=${qt_notices} -DWORK_DIR=${CMAKE_BINARY_DIR}/zip
            -DOUTPUT=${TEZORA_WINDOWS_ZIP} -P ${PROJECT_SOURCE_DIR}/cmake/WindowsZip.cmake
    DEPENDS TezoraK2Demo tezora-read tezora-sim ${PROJECT_SOURCE_DIR}/docs/windows.md
            ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/scripts/build-qt-windows
            ${PROJECT_SOURCE_DIR}/cmake/WindowsZip.cmake ${notice_templates} ${qt_notice_files}
    COMMENT "Packing the programs for Windows"
    VERBATIM)
  add_custom_target(windows-zip DEPENDS ${TEZORA_WINDOWS_ZIP})
endif()
