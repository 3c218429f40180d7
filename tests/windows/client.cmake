# The Firebird client library's stand-in for the client tests: a DLL exporting
# the entry points the access layer binds, which the tests copy under the
# client library's names into folders of their own (never beside the test
# programs, where every other test would load it).
add_library(fbclient_standin SHARED
  ${CMAKE_CURRENT_LIST_DIR}/standin/fbclient_standin.cpp
  ${KORAVEL_FB_CLIENT_DEF})
target_include_directories(fbclient_standin PRIVATE ${IBASE_INCLUDE_DIR})
set_target_properties(fbclient_standin PROPERTIES
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(client_test fbclient_standin)
target_sources(client_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/logtext.cpp)
target_include_directories(client_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
