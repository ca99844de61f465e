# Set-up and packaging, run as shell scripts against this build: `make run`'s configuration and
# an install into a temporary prefix. Both need root (private mount namespaces over /etc).
find_program(QX_BASH bash REQUIRED)
set(QX_SCRIPT_TEST_ENV ${QX_TEST_ENV} "QX_TEST_QXLSD=$<TARGET_FILE:qxlsd>" "QX_TEST_CLIENT=$<TARGET_FILE:qxlsd-client>")
foreach(name run_config run_daemon install)
  add_test(NAME scripts.${name} COMMAND ${QX_BASH} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.sh)
  set_tests_properties(scripts.${name} PROPERTIES ENVIRONMENT "${QX_SCRIPT_TEST_ENV}" TIMEOUT 300)
endforeach()
