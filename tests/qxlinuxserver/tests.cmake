# The command-line tests run the built qxlsd program as a child process.
if(TARGET qxserver_tests)
  add_dependencies(qxserver_tests qxlsd)
  target_compile_definitions(qxserver_tests PRIVATE QX_TEST_QXLSD="$<TARGET_FILE:qxlsd>")
endif()
