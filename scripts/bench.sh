#!/usr/bin/env bash
# Builds the benchmark programs (Release, in build-bench) and runs them, the
# tick benchmark against a private Firebird server started here and stopped on
# exit. Prints each program's tables. Not run by scripts/test.sh.
#
#   scripts/bench.sh [--quick] [tick] [log] [ini]
#
# Without names every program runs; --quick runs few repetitions, to check that
# the programs work rather than to measure.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--quick] [tick] [log] [ini]" >&2; }

quick=()
programs=()
for arg in "$@"; do
  case "$arg" in
  --quick) quick=(--quick) ;;
  tick | log | ini) programs+=("$arg") ;;
  *)
    usage
    exit 2
    ;;
  esac
done
((${#programs[@]})) || programs=(tick log ini)

source scripts/deps.sh
koravel_install_missing

work=$(mktemp -d /tmp/koravel-bench.XXXXXX)
server_pid=""

cleanup() {
  local rc=$?
  if [[ -n "$server_pid" ]]; then
    scripts/fbserver.sh stop "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

targets=()
for p in "${programs[@]}"; do targets+=("${p}_bench"); done

echo "== build (build-bench, Release)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORAVEL_TESTS=ON -DKORAVEL_BENCH=ON >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}

echo "== machine"
echo "date:      $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "cpu:       $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "kernel:    $(uname -r)"
echo "firebird:  $(dpkg-query -W -f='${Version}' firebird3.0-server 2>/dev/null || echo unknown)"
echo "work dir:  $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')"

if [[ " ${programs[*]} " == *" tick "* ]]; then
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)
  port=$(scripts/fbserver.sh free-port 57050)
  scripts/fbserver.sh setup "$work/fb" "$port" "$password"
  scripts/fbserver.sh run "$work/fb" >"$work/fb.log" 2>&1 &
  server_pid=$!
  scripts/fbserver.sh wait "$port" 30
  export KORAVEL_TEST_FB_HOST="127.0.0.1/$port"
  export KORAVEL_TEST_FB_DATA="$work/fb/data"
  export KORAVEL_TEST_FB_PASSWORD="$password"
fi
export KORAVEL_TEST_WORK="$work"

for p in "${programs[@]}"; do
  echo
  echo "== ${p}_bench"
  "build-bench/bench/${p}_bench" "${quick[@]}"
done
