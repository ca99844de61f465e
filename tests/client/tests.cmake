# The test client: library qx_test_client (what the suite and the program share) and the program
# qxlsd-client. Its own tests form the binary qxclient_tests.
file(GLOB QX_TEST_CLIENT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER QX_TEST_CLIENT_SOURCES EXCLUDE REGEX "(_test|/main)\\.cpp$")
add_library(qx_test_client STATIC ${QX_TEST_CLIENT_SOURCES})
qx_target_defaults(qx_test_client)
target_link_libraries(qx_test_client PUBLIC qxserver)

add_executable(qxlsd-client ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
qx_target_defaults(qxlsd-client)
target_link_libraries(qxlsd-client PRIVATE qx_test_client)
add_dependencies(qxlsd-client orvcrypto)
set_target_properties(qxlsd-client PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:orvcrypto>")
target_link_options(qxlsd-client PRIVATE -Wl,--disable-new-dtags)

if(TARGET qxserver_tests)
  target_link_libraries(qxserver_tests PRIVATE qx_test_client)
endif()
qx_add_test_binary(qxclient_tests client)
if(TARGET qxclient_tests)
  target_link_libraries(qxclient_tests PRIVATE qx_test_client)
  add_dependencies(qxclient_tests qxlsd-client qxlsd)
  target_compile_definitions(qxclient_tests PRIVATE
    QX_TEST_CLIENT="$<TARGET_FILE:qxlsd-client>" QX_TEST_QXLSD="$<TARGET_FILE:qxlsd>")
endif()
