#!/usr/bin/env bash
# Builds Koravel and runs every test against private Firebird servers, then
# the tests that talk to a server again against Firebird 4.0 and 5.0 servers
# started from the trees in ../shared/firebird (KORAVEL_FB_TREES names another
# folder; a version whose tree is not there is skipped, saying so), then every
# test with the address and undefined-behaviour sanitizers, then the programs
# that run threads with the thread sanitizer, then cross-builds the Windows
# program and runs its tests under Wine, then checks the systemd unit
# (scripts/test-unit.sh), then builds the packages and tries them
# (scripts/test-package.sh), and the .deb and the -install unit under a
# real systemd in a container (scripts/test-systemd.sh). Exits non-zero on any
# failure. Installs what it needs from Debian's packages.
#
#   scripts/test.sh                      everything
#   scripts/test.sh -R PATTERN           build in build/ and run the ctest cases
#                                        matching PATTERN (ctest -R), nothing else
#   scripts/test.sh --with-servers CMD.. start the private servers, set the
#                                        variables the tests read, run CMD
#                                        (a test program of build/tests, say)
#
# Before -R or --with-servers, these aim the run at another server:
#   --server VERSION   4.0 or 5.0: that tree's servers instead of Debian's 3.0
#   --own-client       load that tree's client library (LD_LIBRARY_PATH)
#   --tz ZONE          run the servers and the tests in that time zone
# The full run pairs 4.0 with Debian's 3.0 client in America/Bogota (UTC-5)
# and 5.0 with its own client in Asia/Tokyo (UTC+9).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() {
  echo "usage: $0 [--server 4.0|5.0] [--own-client] [--tz ZONE] [-R PATTERN | --with-servers COMMAND...]" >&2
  exit 2
}

mode=all
aim_server=3.0 aim_own_client="" aim_tz=""
while (($#)); do
  case "$1" in
    --server)
      [[ $# -ge 2 && ( "$2" == 4.0 || "$2" == 5.0 ) ]] || usage
      aim_server=$2
      shift 2 ;;
    --own-client) aim_own_client=1; shift ;;
    --tz)
      [[ $# -ge 2 ]] || usage
      aim_tz=$2
      shift 2 ;;
    -R)
      [[ $# -eq 2 ]] || usage
      mode=pattern pattern=$2
      shift 2 ;;
    --with-servers)
      [[ $# -ge 2 ]] || usage
      mode=command
      shift
      command=("$@")
      break ;;
    *) usage ;;
  esac
done
if [[ "$mode" == all && ( "$aim_server" != 3.0 || -n "$aim_own_client" || -n "$aim_tz" ) ]]; then
  echo "--server, --own-client and --tz aim -R or --with-servers" >&2
  usage
fi
if [[ "$aim_server" == 3.0 && -n "$aim_own_client" ]]; then
  echo "--own-client needs --server 4.0 or 5.0" >&2
  usage
fi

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

# Debian's Firebird writes every server's log to one file of the machine; what
# this run added to it is shown when something fails. A tree's server writes
# firebird.log in its own folder.
fb_log=/var/log/firebird/firebird3.0.log
fb_log_start=$(stat -c %s "$fb_log" 2>/dev/null || echo 0)

show_server_logs() {
  local name
  for name in "${server_names[@]}"; do
    echo "---- $name: setup log" >&2
    cat "$work/$name/setup.log" >&2 2>/dev/null || true
    echo "---- $name: server output" >&2
    cat "$work/$name.log" >&2 2>/dev/null || true
    if [[ -f "$work/$name/firebird.log" ]]; then
      echo "---- $name: its firebird.log" >&2
      cat "$work/$name/firebird.log" >&2
    fi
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

# The Firebird trees: the tarball of a version (4.0, 5.0), or nothing.
trees=${KORAVEL_FB_TREES:-$repo/../shared/firebird}
tree_tarball() {
  ls "$trees"/firebird-"$1".*-x86_64.tar.xz 2>/dev/null | sort -V | tail -n 1
}

# Unpacked once per run; every server of that version is copied from it, and
# its lib/ is the client library --own-client loads.
unpacked_tree() {
  local version=$1 dir="$work/tree-$1"
  if [[ ! -d "$dir" ]]; then
    mkdir -p "$dir"
    tar -xJf "$(tree_tarball "$version")" -C "$dir" --strip-components=1
  fi
  echo "$dir"
}

declare -A server_pid_of keeper_pgid_of

# start_server NAME PORT [CLOCKFILE [TREE [ZONE]]]
start_server() {
  local name=$1 port=$2 clock=${3:-} tree=${4:-} zone=${5:-}
  KORAVEL_FB_TREE=$tree scripts/fbserver.sh setup "$work/$name" "$port" "$password"
  if [[ -n "$zone" ]]; then
    TZ=$zone scripts/fbserver.sh run "$work/$name" $clock >"$work/$name.log" 2>&1 &
  else
    scripts/fbserver.sh run "$work/$name" $clock >"$work/$name.log" 2>&1 &
  fi
  local pid=$!
  server_pids+=("$pid")
  server_names+=("$name")
  server_pid_of[$name]=$pid
  scripts/fbserver.sh wait "$port" 30
  # Someone listening is not enough: it must be the server just started, with
  # the password just set.
  scripts/fbserver.sh check "$work/$name" "$port" "$password" "$pid"
  setsid scripts/fbserver.sh keep "$work/$name" "$port" "$password" >"$work/$name.keeper.log" 2>&1 &
  keeper_pgids+=("$!")
  keeper_pgid_of[$name]=$!
  scripts/fbserver.sh kept "$work/$name" "$port" "$password" 30
}

stop_server() {
  local name=$1
  kill -- "-${keeper_pgid_of[$name]}" 2>/dev/null || true
  scripts/fbserver.sh stop "${server_pid_of[$name]}"
  wait "${server_pid_of[$name]}" 2>/dev/null || true
}

# aim VERSION OWN_CLIENT ZONE: starts the plain server fbSUFFIX and the clock
# server fbclockSUFFIX of that version (3.0: Debian's; SUFFIX 40, 50 or none),
# in ZONE when given; aimed_env then exports what the tests read for them.
aim() {
  local version=$1 own_client=$2 zone=$3 tree="" suffix=""
  if [[ "$version" != 3.0 ]]; then
    if [[ -z "$(tree_tarball "$version")" ]]; then
      echo "no Firebird $version tree (firebird-$version.*-x86_64.tar.xz) in $trees" >&2
      return 1
    fi
    tree=$(unpacked_tree "$version")
    suffix=${version/./}
  fi
  local port fake_port
  # Above the range Linux hands out to outgoing connections (to 60999), one of
  # which could take the port between the look for a free one and the bind.
  port=$(scripts/fbserver.sh free-port $((61050 + ${suffix:-0} * 2)))
  start_server "fb$suffix" "$port" "" "$tree" "$zone"
  fake_port=$(scripts/fbserver.sh free-port $((port + 1)))
  start_server "fbclock$suffix" "$fake_port" "$work/clock$suffix.rc" "$tree" "$zone"
  aimed=([suffix]=$suffix [port]=$port [fake_port]=$fake_port [tree]=$tree [zone]=$zone [own_client]=$own_client)
  echo "== servers: Firebird $(scripts/fbserver.sh version "$work/fb$suffix"), client library: $(
    [[ -n "$own_client" ]] && echo "the tree's own" || echo "Debian's")${zone:+, TZ=$zone}"
}
declare -A aimed

aimed_env() {
  local suffix=${aimed[suffix]}
  export KORAVEL_TEST_FB_HOST="127.0.0.1/${aimed[port]}"
  export KORAVEL_TEST_FB_DATA="$work/fb$suffix/data"
  export KORAVEL_TEST_FB_PASSWORD="$password"
  export KORAVEL_TEST_FBCLOCK_HOST="127.0.0.1/${aimed[fake_port]}"
  export KORAVEL_TEST_FBCLOCK_DATA="$work/fbclock$suffix/data"
  export KORAVEL_TEST_FBCLOCK_FILE="$work/clock$suffix.rc"
  export KORAVEL_TEST_FBSERVER_SCRIPT="$repo/scripts/fbserver.sh"
  export KORAVEL_TEST_WORK="$work"
  # The private servers a test starts itself come from the same tree.
  if [[ -n "${aimed[tree]}" ]]; then export KORAVEL_FB_TREE=${aimed[tree]}; else unset KORAVEL_FB_TREE; fi
  if [[ -n "${aimed[zone]}" ]]; then export TZ=${aimed[zone]}; fi
  if [[ -n "${aimed[own_client]}" ]]; then
    export LD_LIBRARY_PATH="${aimed[tree]}/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  fi
}

# build_suite DIR TYPE [SETTING...]: warnings are errors in every build here.
build_suite() {
  local dir=$1 type=$2
  shift 2
  step cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKORAVEL_TESTS=ON -DKORAVEL_WERROR=ON "$@"
  step cmake --build "$dir" -j "$jobs"
}

run_suite() {
  build_suite "$@"
  step ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

# build/ (the program, the tests and the benchmarks) is built at -O3, as a
# plain Release is, so that the optimizer's warnings are met here; the
# sanitizer builds and the default build type (RelWithDebInfo) stay at -O2.
main_build_type=Release

case "$mode" in
  pattern)
    aim "$aim_server" "$aim_own_client" "$aim_tz"
    aimed_env
    build_suite build "$main_build_type"
    step ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" -R "$pattern"
    exit 0 ;;
  command)
    aim "$aim_server" "$aim_own_client" "$aim_tz"
    aimed_env
    step "${command[@]}"
    exit 0 ;;
esac

aim 3.0 "" ""
aimed_env
echo "== build and test"
run_suite build "$main_build_type"

# The tests that talk to a server (ctest label fbserver) against a newer
# version, in a subshell of its own environment; its servers stop afterwards.
newer_server_suite() {
  local version=$1 own_client=$2 zone=$3
  if [[ -z "$(tree_tarball "$version")" ]]; then
    echo "== Firebird $version: skipped, no firebird-$version.*-x86_64.tar.xz in $trees"
    return 0
  fi
  echo "== Firebird $version: the tests that talk to a server"
  aim "$version" "$own_client" "$zone"
  (
    aimed_env
    step ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" -L fbserver
  )
  local name
  for name in "fb${aimed[suffix]}" "fbclock${aimed[suffix]}"; do stop_server "$name"; done
}
newer_server_suite 4.0 "" America/Bogota
newer_server_suite 5.0 1 Asia/Tokyo

echo "== sanitizer build and test"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$repo/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan RelWithDebInfo -DKORAVEL_SANITIZE=ON -DKORAVEL_BENCH=OFF
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

echo "== thread-sanitizer build and test of the programs that run threads"
# Only the client library's own locks and data are suppressed (tests/tsan.supp).
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/tsan.supp"
# tests/CMakeLists.txt builds only the programs that run threads there; the
# empty list clears one an earlier run left in the cache.
run_suite build-tsan RelWithDebInfo -DKORAVEL_BENCH=OFF -DKORAVEL_TSAN=ON -DKORAVEL_TEST_PROGRAMS=
unset TSAN_OPTIONS

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzzing"
  step scripts/fuzz.sh
fi

echo "== Windows program: cross-build and tests under Wine"
step scripts/test-windows.sh

echo "== the systemd unit: one text for the package and -install, its exposure"
step scripts/test-unit.sh build

echo "== packages: build, install, upgrade, purge"
step scripts/test-package.sh

echo "== the package and the -install unit under systemd"
step scripts/test-systemd.sh

echo "== all tests passed"
