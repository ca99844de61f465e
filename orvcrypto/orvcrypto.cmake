# Link libraries, hidden visibility and the export list of the plug-in.
qx_target_defaults(orvcrypto)
target_include_directories(orvcrypto PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(orvcrypto PRIVATE PkgConfig::NETTLE PkgConfig::OPENSSL gmp)
set_target_properties(orvcrypto PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/orvcrypto.map)
target_link_options(orvcrypto PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/orvcrypto.map -Wl,-z,relro,-z,now)
# clang links its sanitizer runtime into executables only, so a fuzz build leaves those symbols
# open; so does ThreadSanitizer's runtime.
if(NOT QX_FUZZ AND NOT QX_TSAN)
  target_link_options(orvcrypto PRIVATE -Wl,--no-undefined)
endif()
