# The map that tests/include-order-test.py holds the includes against: each
# target of the tree with its folder and the targets it links, one a line,
# "TARGET<tab>FOLDER<tab>LINKED;LINKED;...". With one include root, any file
# could include any header; the test keeps an include to the folders of what
# its target links. tezora_targets_below comes from PrecompiledHeaders.cmake.
function(tezora_write_include_map path)
  tezora_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(folder ${target} SOURCE_DIR)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(links "$<TARGET_PROPERTY:${target},INTERFACE_LINK_LIBRARIES>")
    else()
      set(links "$<TARGET_PROPERTY:${target},LINK_LIBRARIES>")
    endif()
    string(APPEND lines "${target}\t${folder}\t$<REMOVE_DUPLICATES:${links}>\n")
  endforeach()
  file(GENERATE OUTPUT ${path} CONTENT "${lines}")
endfunction()
