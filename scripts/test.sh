#!/usr/bin/env bash
# Builds Koravel and runs every test against a private Firebird server, then
# again with the address and undefined-behaviour sanitizers, then the programs
# that run threads with the thread sanitizer, then cross-builds the Windows
# program and runs its tests under Wine, then builds the packages and tries
# them (scripts/test-package.sh). Exits non-zero on any failure. Installs what
# it needs from Debian's packages.
#
#   scripts/test.sh                      everything
#   scripts/test.sh -R PATTERN           build in build/ and run the ctest cases
#                                        matching PATTERN (ctest -R), nothing else
#   scripts/test.sh --with-servers CMD.. start the private servers, set the
#                                        variables the tests read, run CMD
#                                        (a test program of build/tests, say)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

mode=all
case "${1:-}" in
  "") ;;
  -R)
    [[ $# -eq 2 ]] || { echo "usage: $0 [-R PATTERN | --with-servers COMMAND...]" >&2; exit 2; }
    mode=pattern pattern=$2 ;;
  --with-servers)
    [[ $# -ge 2 ]] || { echo "usage: $0 [-R PATTERN | --with-servers COMMAND...]" >&2; exit 2; }
    mode=command
    shift
    command=("$@") ;;
  *)
    echo "usage: $0 [-R PATTERN | --with-servers COMMAND...]" >&2
    exit 2 ;;
esac

source scripts/deps.sh
KORAVEL_PACKAGES+=("${KORAVEL_TEST_PACKAGES[@]}" "${KORAVEL_WINDOWS_PACKAGES[@]}" "${KORAVEL_PACKAGE_PACKAGES[@]}")
koravel_install_missing

jobs=$(nproc)
work=$(mktemp -d /tmp/koravel-test.XXXXXX)
# Some tests drop to an unprivileged user, who must reach their folders.
chmod 755 "$work"
server_pids=()
keeper_pgids=()
server_names=()

step_pid=""

# Firebird writes every server's log to one file of the machine; what this run
# added to it is shown when something fails.
fb_log=/var/log/firebird/firebird3.0.log
fb_log_start=$(stat -c %s "$fb_log" 2>/dev/null || echo 0)

show_server_logs() {
  local name
  for name in "${server_names[@]}"; do
    echo "---- $name: setup log" >&2
    cat "$work/$name/setup.log" >&2 2>/dev/null || true
    echo "---- $name: server output" >&2
    cat "$work/$name.log" >&2 2>/dev/null || true
  done
  if [[ -r "$fb_log" ]]; then
    echo "---- $fb_log since this run began (all servers of the machine)" >&2
    tail -c +$((fb_log_start + 1)) "$fb_log" >&2 || true
  else
    echo "---- $fb_log cannot be read by $(id -un)" >&2
  fi
}

# Every server rooted in the work folder: ours, and those a test started and
# could not stop because it crashed.
servers_in_work() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    if grep -qz "^FIREBIRD=$work/" "$environ" 2>/dev/null; then
      pid=${environ#/proc/}
      echo "${pid%/environ}"
    fi
  done
}

cleanup() {
  local rc=$?
  [[ -z "$step_pid" ]] || kill "$step_pid" 2>/dev/null || true
  ((rc == 0)) || show_server_logs
  local pgid
  for pgid in "${keeper_pgids[@]}"; do kill -- "-$pgid" 2>/dev/null || true; done
  scripts/fbserver.sh stop "${server_pids[@]}" $(servers_in_work)
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a long step in the background and waits for it, so that an interrupt
# reaches the traps at once instead of after the step.
step() {
  "$@" &
  step_pid=$!
  wait "$step_pid"
  step_pid=""
}

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)

# start_server NAME PORT [CLOCKFILE]
start_server() {
  local name=$1 port=$2 clock=${3:-}
  scripts/fbserver.sh setup "$work/$name" "$port" "$password"
  scripts/fbserver.sh run "$work/$name" $clock >"$work/$name.log" 2>&1 &
  local pid=$!
  server_pids+=("$pid")
  server_names+=("$name")
  scripts/fbserver.sh wait "$port" 30
  # Someone listening is not enough: it must be the server just started, with
  # the password just set.
  scripts/fbserver.sh check "$work/$name" "$port" "$password" "$pid"
  setsid scripts/fbserver.sh keep "$work/$name" "$port" "$password" >"$work/$name.keeper.log" 2>&1 &
  keeper_pgids+=("$!")
  scripts/fbserver.sh kept "$work/$name" "$port" "$password" 30
}

port=$(scripts/fbserver.sh free-port 53050)
start_server fb "$port"
fake_port=$(scripts/fbserver.sh free-port $((port + 1)))
start_server fbclock "$fake_port" "$work/clock.rc"

export KORAVEL_TEST_FB_HOST="127.0.0.1/$port"
export KORAVEL_TEST_FB_DATA="$work/fb/data"
export KORAVEL_TEST_FB_PASSWORD="$password"
export KORAVEL_TEST_FBCLOCK_HOST="127.0.0.1/$fake_port"
export KORAVEL_TEST_FBCLOCK_DATA="$work/fbclock/data"
export KORAVEL_TEST_FBCLOCK_FILE="$work/clock.rc"
export KORAVEL_TEST_FBSERVER_SCRIPT="$repo/scripts/fbserver.sh"
export KORAVEL_TEST_WORK="$work"

build_suite() {
  local dir=$1
  shift
  step cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAVEL_TESTS=ON "$@"
  step cmake --build "$dir" -j "$jobs"
}

run_suite() {
  build_suite "$@"
  step ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

case "$mode" in
  pattern)
    build_suite build
    step ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" -R "$pattern"
    exit 0 ;;
  command)
    step "${command[@]}"
    exit 0 ;;
esac

echo "== build and test"
run_suite build

echo "== sanitizer build and test"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DKORAVEL_SANITIZE=ON -DKORAVEL_BENCH=OFF
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

echo "== thread-sanitizer build and test of the programs that run threads"
# Only the client library's own locks and data are suppressed (tests/tsan.supp).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/tsan.supp"
run_suite build-tsan -DKORAVEL_BENCH=OFF -DKORAVEL_TSAN=ON \
  "-DKORAVEL_TEST_PROGRAMS=loopthread_test;messageloop_test;servicehost_test;worker_test;fault_test;service_e2e_test"
unset TSAN_OPTIONS

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzzing"
  step scripts/fuzz.sh
fi

echo "== Windows program: cross-build and tests under Wine"
step scripts/test-windows.sh

echo "== packages: build, install, upgrade, purge"
step scripts/test-package.sh

echo "== all tests passed"
