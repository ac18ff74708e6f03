# Run by CTest after the tests (CTEST_CUSTOM_POST_TEST, written by tests/CMakeLists.txt): ends
# the run's output with each test it skipped and the reason the test gave, which CTest itself
# keeps in the log only.
#   cmake -DLOG=BUILD_DIR/Testing/Temporary/LastTest.log -P skipped.cmake

if(NOT EXISTS "${LOG}")
  return()
endif()
file(READ "${LOG}" log)
# One record of the log per test, cut at the line that ends each; a semicolon would cut a list.
string(REPLACE ";" "<semicolon>" log "${log}")
string(REGEX REPLACE "\n\"[^\n]*\" time elapsed: [^\n]*\n-+\n" "\n;" log "${log}")
set(lines "")
foreach(record ${log})
  if(NOT record MATCHES "Skip regular expression found in output|\nTest Skipped|Skip return code")
    continue()
  endif()
  if(NOT record MATCHES "[0-9]+/[0-9]+ Testing: ([^\n]*)\n")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "  # GetParam.*" "" name "${name}")
  set(reason "")
  if(record MATCHES "Output:\n-+\n(.*)<end of output>")
    set(output "${CMAKE_MATCH_1}")
    # GoogleTest's form: "FILE:LINE: Skipped", the message, then "[  SKIPPED ] TEST".
    if(output MATCHES ": Skipped\n(.*)\n\\[  SKIPPED \\]")
      set(reason "${CMAKE_MATCH_1}")
    else()
      string(STRIP "${output}" reason)
      string(REGEX REPLACE ".*\n" "" reason "${reason}")  # the last line
    endif()
  endif()
  string(STRIP "${reason}" reason)
  string(REPLACE "\n" " " reason "${reason}")
  string(REPLACE "<semicolon>" ";" reason "${reason}")
  if(reason STREQUAL "")
    set(reason "no reason given")
  endif()
  string(APPEND lines "  ${name}: ${reason}\n")
endforeach()
if(NOT lines STREQUAL "")
  message("\nSkipped, and why:\n${lines}")
endif()
