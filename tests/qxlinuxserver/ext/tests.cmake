# Stand-in client libraries that lack some functions, for the bindings' load failures. Their
# paths reach the tests as compile definitions.
function(qx_fake_client_library name source)
  add_library(${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/${source})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/fake)
  # Plain stubs: keep sanitizer runtimes out of them.
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  target_link_options(${name} PRIVATE -fno-sanitize=all)
endfunction()

if(TARGET qxserver_tests)
  qx_fake_client_library(qx_fake_sqlite fake_sqlite.c)
  qx_fake_client_library(qx_fake_pq fake_pq.c)
  qx_fake_client_library(qx_fake_pq_noexec fake_pq.c)
  target_compile_definitions(qx_fake_pq_noexec PRIVATE QX_FAKE_NO_EXEC)
  add_dependencies(qxserver_tests qx_fake_sqlite qx_fake_pq qx_fake_pq_noexec)
  target_compile_definitions(qxserver_tests PRIVATE
    QX_FAKE_SQLITE="$<TARGET_FILE:qx_fake_sqlite>"
    QX_FAKE_PQ="$<TARGET_FILE:qx_fake_pq>"
    QX_FAKE_PQ_NOEXEC="$<TARGET_FILE:qx_fake_pq_noexec>")
endif()
