# A plug-in that loads but cannot create a context, for the binding's failure paths.
add_library(orvbroken SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libcommon/ext/broken_plugin.c)
set_target_properties(orvbroken PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/broken)
if(TARGET qxcommon_tests)
  add_dependencies(qxcommon_tests orvbroken)
  target_compile_definitions(qxcommon_tests PRIVATE QX_BROKEN_PLUGIN="$<TARGET_FILE:orvbroken>"
    QX_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:orvcrypto>")
endif()
# The channel tests drive the servers with the test client.
if(TARGET qxcommon_tests)
  target_link_libraries(qxcommon_tests PRIVATE qx_test_client)
endif()
