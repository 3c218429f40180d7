# gds32.dll as a bridge to the Linux client library, for the tests against a
# real server: a Winelib DLL built with winegcc (Debian's wine64-tools) that
# forwards each call the program resolves to libfbclient.so.2. Wine loads it,
# copied as gds32.dll into a test's own folder, as a builtin DLL. It is never
# put beside the test programs or into the prefix's system folders, where the
# tests that expect no client library would find it.
find_program(KORAVEL_WINEGXX wineg++ REQUIRED)
set(KORAVEL_BRIDGE_DIR ${CMAKE_BINARY_DIR}/tests/bridge)
set(KORAVEL_BRIDGE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/bridge/gds32_bridge.cpp)
set(KORAVEL_BRIDGE_WERROR "")
if(KORAVEL_WERROR)
  set(KORAVEL_BRIDGE_WERROR -Werror)
endif()
add_custom_command(
  OUTPUT ${KORAVEL_BRIDGE_DIR}/gds32.dll.so
  COMMAND ${KORAVEL_WINEGXX} -shared -O2 -std=c++20 -Wall -Wextra ${KORAVEL_BRIDGE_WERROR} -I${CMAKE_SOURCE_DIR}
          -o ${KORAVEL_BRIDGE_DIR}/gds32.dll ${KORAVEL_BRIDGE_SOURCE} ${KORAVEL_FB_BRIDGE_DEF} -lfbclient
  DEPENDS ${KORAVEL_BRIDGE_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/bridge/client_abi.h ${KORAVEL_FB_BRIDGE_DEF}
          ${CMAKE_SOURCE_DIR}/database/IBClient.h
  COMMENT "Building the client-library bridge gds32.dll.so with winegcc"
  VERBATIM)
add_custom_target(gds32_bridge ALL DEPENDS ${KORAVEL_BRIDGE_DIR}/gds32.dll.so)
