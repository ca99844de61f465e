# The crash-report tests run this helper as a child process. It keeps debug information and its
# own frames (no inlining) whatever the build type, so its backtrace lines are predictable.
add_executable(qx_crash_helper ${CMAKE_CURRENT_SOURCE_DIR}/libcommon/tools/crash_helper.cpp)
qx_target_defaults(qx_crash_helper)
target_compile_options(qx_crash_helper PRIVATE -g -O0 -fno-inline)
target_link_libraries(qx_crash_helper PRIVATE qxcommon)
add_dependencies(qxcommon_tests qx_crash_helper)
target_compile_definitions(qxcommon_tests PRIVATE QX_CRASH_HELPER="$<TARGET_FILE:qx_crash_helper>")
# Under the sanitizers the helper's own code must still fault for real: UBSan would report the
# null store itself instead of letting the SIGSEGV handler run.
if(QX_SANITIZE)
  target_compile_options(qx_crash_helper PRIVATE -fno-sanitize=undefined)
endif()
# The sanitizer runtime adds one frame of its own (its signal and backtrace interceptors).
if(QX_SANITIZE)
  target_compile_definitions(qxcommon_tests PRIVATE QX_EXTRA_FRAMES=1)
endif()
