#!/usr/bin/env bash
# Cross-builds the Windows program (koravel.exe) and its tests with MinGW-w64
# and runs the tests under Wine, in a Wine prefix of their own that is removed
# afterwards. Installs what it needs from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
KORAVEL_PACKAGES+=("${KORAVEL_WINDOWS_PACKAGES[@]}")
koravel_install_missing

build=${KORAVEL_WINDOWS_BUILD:-build-windows}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORAVEL_TESTS=ON -DKORAVEL_BENCH=OFF -DKORAVEL_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# With the private test servers up (scripts/test.sh), the tests against a real
# server also run the Linux program beside the Windows one: the one in build/
# when that is configured (scripts/test.sh has built it by now), else one built
# here without its tests.
if [[ -n "${KORAVEL_TEST_FB_HOST:-}" && -z "${KORAVEL_TEST_LINUX_PROGRAM:-}" ]]; then
  linux_build=build
  if [[ ! -f build/CMakeCache.txt ]]; then
    linux_build=$build/linux
    cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAVEL_TESTS=OFF -DKORAVEL_BENCH=OFF \
      -DKORAVEL_WERROR=ON
  fi
  cmake --build "$linux_build" --target koravel -j "$(nproc)"
  export KORAVEL_TEST_LINUX_PROGRAM=$PWD/$linux_build/koravel
fi

WINEPREFIX=$(mktemp -d /tmp/koravel-wine.XXXXXX)
export WINEPREFIX
# No Mono or Gecko installer prompts; only what the tests ask for is traced.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
cleanup() {
  local rc=$?
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  exit "$rc"
}
trap cleanup EXIT

# A wineserver that outlives each program: a service must not end with the
# last Wine process of a test step.
wineserver -p
# -u, not -i: on a new prefix Wine first initialises it by itself, and a second
# initialisation starts a second services.exe, after which each connection to
# the service control manager may reach either one (a service just created
# "does not exist", a start times out with 1053). Wine is then started afresh,
# so that exactly one service control manager runs.
wineboot -u >"$WINEPREFIX/boot.log" 2>&1
wineserver -k
wineserver -p
# The first Wine program starts Wine's system processes, which would otherwise
# hold ctest's output pipe open; they start here with their output in a file.
# The service control manager is among them, and the services it starts write
# to its output and take its WINEDEBUG: with the event-log calls traced, that
# file shows the records of the services the tests start (Wine keeps no event
# log), which the tests read where KORAVEL_TEST_SERVICE_TRACE says.
export KORAVEL_TEST_SERVICE_TRACE=$WINEPREFIX/services.log
WINEDEBUG=-all,+eventlog,fixme+advapi wine sc query >"$KORAVEL_TEST_SERVICE_TRACE" 2>&1 || true

ctest --test-dir "$build" --output-on-failure -j 1
