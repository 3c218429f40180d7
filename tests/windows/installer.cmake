# The install and uninstall switches: installer_test runs the built koravel.exe,
# and a probe writes event-log records through the program's own EventLog.
add_executable(installer_eventlog_probe ${CMAKE_CURRENT_SOURCE_DIR}/installer_eventlog_probe.cpp)
target_link_libraries(installer_eventlog_probe PRIVATE koravel_core)
set_target_properties(installer_eventlog_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(installer_test koravel installer_eventlog_probe)
# Without a display no message box opens, so koravel.exe writes each box's text
# to its console, where the tests read it; with a display a box would wait for
# a click that never comes.
set_tests_properties(installer_test PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
