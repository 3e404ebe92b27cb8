# Man pages that help2man writes at build time from a program's --help and
# --version, installed gzipped in share/man/man1.
option(TEZORA_MAN_PAGES "Write the programs' man pages with help2man" ON)

if(TEZORA_MAN_PAGES)
  find_program(TEZORA_HELP2MAN help2man REQUIRED)
  find_program(TEZORA_GZIP gzip REQUIRED)
  # The page's date is the last commit's, so the same sources give the same page.
  set(TEZORA_MAN_DATE "")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0 AND commit_time)
      set(TEZORA_MAN_DATE SOURCE_DATE_EPOCH=${commit_time})
    endif()
  endif()
endif()

# tezora_add_man_page(<program target> <one-line description for NAME>)
function(tezora_add_man_page target description)
  if(NOT TEZORA_MAN_PAGES)
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  # help2man runs the built program: the desktop one needs no display for that.
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${TEZORA_MAN_DATE}
            ${TEZORA_HELP2MAN} --no-info --section=1 --name=${description} --output=${page}
            $<TARGET_FILE:${target}>
    COMMAND ${TEZORA_GZIP} -9nf ${page}
    DEPENDS ${target}
    COMMENT "Writing the man page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION share/man/man1)
endfunction()
