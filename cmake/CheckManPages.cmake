# Fails when man(1) has anything to say about a page: formatting errors,
# undefined macros, lines it cannot fill.
# Usage: cmake -DPAGES="a.1;b.1" -P CheckManPages.cmake
foreach(page IN LISTS PAGES)
  execute_process(
    COMMAND man --warnings -E UTF-8 -l -Tutf8 ${page}
    OUTPUT_VARIABLE rendered
    ERROR_VARIABLE warnings
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR rendered STREQUAL "")
    message(FATAL_ERROR "man ${page}: status ${status}\n${warnings}")
  endif()
  message(STATUS "man ${page}: no warnings")
endforeach()
