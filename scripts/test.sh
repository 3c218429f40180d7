#!/usr/bin/env bash
# Builds Koravel and runs every test against a private Firebird server, then
# again with the address and undefined-behaviour sanitizers. Exits non-zero on
# any failure. Installs what it needs from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

source scripts/deps.sh
koravel_install_missing

jobs=$(nproc)
work=$(mktemp -d /tmp/koravel-test.XXXXXX)
# Some tests drop to an unprivileged user, who must reach their folders.
chmod 755 "$work"
server_pids=()

cleanup() {
  local rc=$?
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)

# start_server NAME PORT [CLOCKFILE]
start_server() {
  local name=$1 port=$2 clock=${3:-}
  scripts/fbserver.sh setup "$work/$name" "$port" "$password"
  scripts/fbserver.sh run "$work/$name" $clock >"$work/$name.log" 2>&1 &
  server_pids+=($!)
  scripts/fbserver.sh wait "$port" 30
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

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== build and test"
run_suite build

echo "== sanitizer build and test"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DKORAVEL_SANITIZE=ON -DKORAVEL_BENCH=OFF
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzzing"
  scripts/fuzz.sh
fi

echo "== all tests passed"
