# Makes the zip for Windows users: cmake -DREAD=... -DSIM=... -DSTRIP=...
# -DZIP=... -DSOURCE_DIR=... -DWORK_DIR=... -DOUTPUT=<path of the .zip> -P
# WindowsZip.cmake. It holds the two programs, stripped, the users' section of
# docs/windows.md as README-Windows.txt and the licence as LICENSE.txt, both
# with the CR LF line ends of Windows' own text files.

get_filename_component(folder ${OUTPUT} NAME_WLE)
set(stage ${WORK_DIR}/${folder})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${stage})

foreach(program ${READ} ${SIM})
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${STRIP} -o ${stage}/${name} ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The section runs from its heading to the next heading of its level.
set(heading "## tezora-read and tezora-sim on Windows")
file(READ ${SOURCE_DIR}/docs/windows.md page)
string(FIND "${page}" "${heading}\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "docs/windows.md has no section \"${heading}\"")
endif()
string(SUBSTRING "${page}" ${start} -1 section)
string(LENGTH "${heading}\n" skip)
string(SUBSTRING "${section}" ${skip} -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${rest}" 0 ${end} rest)
endif()
string(STRIP "${rest}" rest)
set(section "tezora-read and tezora-sim on Windows\n\n${rest}\n")

file(READ ${SOURCE_DIR}/LICENSE licence)
foreach(text section licence)
  string(REPLACE "\r\n" "\n" ${text} "${${text}}")
  string(REPLACE "\n" "\r\n" ${text} "${${text}}")
endforeach()
file(WRITE ${stage}/README-Windows.txt "${section}")
file(WRITE ${stage}/LICENSE.txt "${licence}")

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${ZIP} -q -X -r ${OUTPUT} ${folder} WORKING_DIRECTORY ${WORK_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Windows zip: ${OUTPUT}")
