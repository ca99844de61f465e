# The catalogue tests open real SQLite databases through SQLite's C interface.
find_package(SQLite3 REQUIRED)
if(TARGET qxserver_tests)
  target_link_libraries(qxserver_tests PRIVATE SQLite::SQLite3)
endif()
