# The program against the private test server: server_test runs koravel.exe
# as the service with the bridge as its gds32.dll, and the Linux program beside it.
add_dependencies(server_test koravel svcctl gds32_bridge)
target_sources(server_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/logtext.cpp)
target_include_directories(server_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# One service of that name per Wine prefix: tests that register it run alone.
set_tests_properties(server_test PROPERTIES RESOURCE_LOCK FirebirdVexoScheduler TIMEOUT 900)
