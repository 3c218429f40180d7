# The OnFailure command on Windows: childprocess_test starts childhelper.exe,
# which sits beside it.
add_executable(childhelper ${CMAKE_CURRENT_LIST_DIR}/childhelper.cpp)
set_target_properties(childhelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(childprocess_test childhelper)
target_sources(childprocess_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/logtext.cpp)
target_include_directories(childprocess_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
