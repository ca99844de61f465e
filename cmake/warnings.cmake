# Project-wide warning and sanitizer flags, applied per target through qx_target_defaults().
set(QX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(QX_WERROR)
  list(APPEND QX_WARNINGS -Werror)
endif()
# clang checks the lock annotations of libcommon/tools/thread_annotations.h; a broken one fails
# every clang build, warnings as errors or not.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QX_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

if(QX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QX_TSAN)
  if(QX_SANITIZE OR QX_FUZZ)
    message(FATAL_ERROR "QX_TSAN does not combine with QX_SANITIZE or QX_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(qx_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QX_WARNINGS}>)
endfunction()
