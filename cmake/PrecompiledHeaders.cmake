# Precompiled headers. Most translation units spend a second or more parsing
# the same headers of Boost.Asio and the standard library, the tests those of
# GoogleTest too; each set is parsed once per build instead
# (cmake/pch/uPchAsio.h, cmake/pch/uPchTests.h) and reused by every target
# that includes it.
#
# A precompiled header fits only translation units compiled with the flags it
# was built with. CMake adds -Winvalid-pch, so with -Werror one that does not
# fit fails the build instead of being ignored. Hence: the targets that link
# tezora_asio reuse one header built with their flags and Asio's definitions
# (tezora_pch_asio; the tests tezora_pch_tests); Qt's
# targets (-fPIC) and, in a position-independent build, the executables
# (-fPIE, where the libraries have -fPIC) build without one.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without any, which shows a file
# that does not include what it uses.

# Whether the usage requirements of `library` reach a target with these
# links: one of them is the library, or a project library that passes it on.
function(tezora_reaches links library out)
  set(found OFF)
  foreach(link IN LISTS links)
    if(link STREQUAL library)
      set(found ON)
    elseif(TARGET ${link} AND link MATCHES "^tezora_")
      get_target_property(passed ${link} INTERFACE_LINK_LIBRARIES)
      tezora_reaches("${passed}" ${library} found)
    endif()
    if(found)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every target defined in `dir` and the folders below it.
function(tezora_targets_below dir out)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tezora_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every fitting target of the project its precompiled header; call once,
# after the targets are defined.
function(tezora_precompile_headers)
  set(pch ${PROJECT_SOURCE_DIR}/cmake/pch)
  add_library(tezora_pch_asio OBJECT ${pch}/uPchOwner.cpp)
  target_link_libraries(tezora_pch_asio PRIVATE tezora_asio tezora_warnings)
  target_precompile_headers(tezora_pch_asio PRIVATE ${pch}/uPchAsio.h)
  if(TEZORA_TESTS)
    add_library(tezora_pch_tests OBJECT ${pch}/uPchOwner.cpp)
    target_link_libraries(tezora_pch_tests PRIVATE tezora_asio GTest::gtest tezora_warnings)
    target_precompile_headers(tezora_pch_tests PRIVATE ${pch}/uPchTests.h)
  endif()

  tezora_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(qt ${target} AUTOMOC)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR qt
       OR target MATCHES "^tezora_pch_"
       OR (type STREQUAL "EXECUTABLE" AND CMAKE_POSITION_INDEPENDENT_CODE))
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    tezora_reaches("${links}" tezora_asio on_loop)
    if(NOT on_loop)
      continue()
    endif()
    tezora_reaches("${links}" GTest::gtest_main test_main)
    tezora_reaches("${links}" GTest::gtest test)
    if(test_main OR test)
      target_precompile_headers(${target} REUSE_FROM tezora_pch_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM tezora_pch_asio)
    endif()
  endforeach()
endfunction()
