# The service under Wine's service control manager: svcctl.exe sends the
# controls Wine's sc cannot (pause, continue, interrogate, shutdown), and
# service_test runs copies of koravel.exe as the registered service.
add_executable(svcctl ${CMAKE_CURRENT_LIST_DIR}/svcctl.cpp)
target_link_libraries(svcctl PRIVATE advapi32)
target_include_directories(svcctl PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(svcctl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(service_test svcctl koravel fbclient_standin)
# One service of that name per Wine prefix: tests that register it run alone.
set_tests_properties(service_test PROPERTIES RESOURCE_LOCK FirebirdVexoScheduler)

# The event-log records of failures that no log file shows, traced by Wine.
add_executable(hostrun ${CMAKE_CURRENT_LIST_DIR}/hostrun.cpp)
target_link_libraries(hostrun PRIVATE koravel_core)
set_target_properties(hostrun PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME service_eventlog_test
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/eventlog_trace.sh ${CMAKE_BINARY_DIR})
set_tests_properties(service_eventlog_test PROPERTIES TIMEOUT 120)
