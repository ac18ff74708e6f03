# Run by CTest after the tests (CTEST_CUSTOM_POST_TEST, written by tests/CMakeLists.txt): ends
# the run's output with each test that skipped and the reason it gave, as the harness noted them.
#   cmake -DNOTES=BUILD_DIR/tests/skipped.txt -P skipped.cmake

if(NOT EXISTS "${NOTES}")
  return()
endif()
file(STRINGS "${NOTES}" notes)
list(SORT notes)
list(LENGTH notes count)
set(text "")
foreach(note ${notes})
  string(APPEND text "  ${note}\n")
endforeach()
if(count EQUAL 1)
  message("\n1 test skipped, and why:\n${text}")
else()
  message("\n${count} tests skipped, and why:\n${text}")
endif()
