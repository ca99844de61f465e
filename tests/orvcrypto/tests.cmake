# The plug-in tests load liborvcrypto.so itself; the known-answer tests of the algorithm layer
# and the cache test also compile the plug-in's internal sources into the test binary.
if(TARGET orvcrypto_tests)
  target_sources(orvcrypto_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/orvcrypto/primitives.cpp
    ${PROJECT_SOURCE_DIR}/orvcrypto/formats.cpp
    ${PROJECT_SOURCE_DIR}/orvcrypto/vantora.cpp
    ${PROJECT_SOURCE_DIR}/orvcrypto/session_keys.cpp)
  target_link_libraries(orvcrypto_tests PRIVATE PkgConfig::NETTLE PkgConfig::OPENSSL gmp ${CMAKE_DL_LIBS})
  target_include_directories(orvcrypto_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(orvcrypto_tests PRIVATE ORVTEST_PLUGIN_DIR="${PROJECT_BINARY_DIR}/lib")
endif()
