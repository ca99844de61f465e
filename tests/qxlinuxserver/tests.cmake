# The command-line tests run the built qxlsd program as a child process.
if(TARGET qxserver_tests)
  add_dependencies(qxserver_tests qxlsd)
  target_compile_definitions(qxserver_tests PRIVATE QX_TEST_QXLSD="$<TARGET_FILE:qxlsd>")
endif()

# The queue's crash tests run the agent message queue and dispatcher in a child process they kill.
add_executable(qx_queue_child ${CMAKE_CURRENT_LIST_DIR}/core/queue_child.cpp)
qx_target_defaults(qx_queue_child)
target_link_libraries(qx_queue_child PRIVATE qxserver)
add_dependencies(qx_queue_child orvcrypto)
set_target_properties(qx_queue_child PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:orvcrypto>")
target_link_options(qx_queue_child PRIVATE -Wl,--disable-new-dtags)
if(TARGET qxserver_tests)
  add_dependencies(qxserver_tests qx_queue_child)
  target_compile_definitions(qxserver_tests PRIVATE QX_TEST_QUEUE_CHILD="$<TARGET_FILE:qx_queue_child>")
endif()
