# A plug-in that loads but cannot create a context, for the binding's failure paths.
add_library(orvbroken SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libcommon/ext/broken_plugin.c)
set_target_properties(orvbroken PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/broken)
if(TARGET qxcommon_tests)
  add_dependencies(qxcommon_tests orvbroken)
  target_compile_definitions(qxcommon_tests PRIVATE QX_BROKEN_PLUGIN="$<TARGET_FILE:orvbroken>"
    QX_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:orvcrypto>")
endif()
# The socket layer's tests on real connections run in their own binary, labelled "concurrency",
# so a thread-sanitizer build can run them by that label.
if(TARGET qxcommon_tests)
  get_target_property(qx_common_sources qxcommon_tests SOURCES)
  set(qx_socket_sources ${qx_common_sources})
  list(FILTER qx_socket_sources INCLUDE REGEX "/libcommon/ext/socket_(async|service)_test\\.cpp$")
  list(FILTER qx_common_sources EXCLUDE REGEX "/libcommon/ext/socket_(async|service)_test\\.cpp$")
  set_property(TARGET qxcommon_tests PROPERTY SOURCES ${qx_common_sources})
  add_executable(qxsocket_tests ${qx_socket_sources} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cpp)
  qx_target_defaults(qxsocket_tests)
  target_include_directories(qxsocket_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(qxsocket_tests PRIVATE qxcommon GTest::gtest)
  target_compile_definitions(qxsocket_tests PRIVATE
    QX_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}" QX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QX_TEST_PLUGIN_DIR="${PROJECT_BINARY_DIR}/lib")
  gtest_discover_tests(qxsocket_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 LABELS concurrency)
endif()
# The channel tests drive the servers with the test client.
if(TARGET qxcommon_tests)
  target_link_libraries(qxcommon_tests PRIVATE qx_test_client)
endif()
