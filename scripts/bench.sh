#!/usr/bin/env bash
# Builds the benchmark programs (Release, in build-bench), runs them against a
# private Firebird server started here and stopped on exit, profiles the tick,
# and writes every table to bench/RESULTS.md. Not run by scripts/test.sh.
#
#   scripts/bench.sh [--quick] [compare] [service] [tick] [status] [rss] [log] [ini] [scan] [zone] [overlap] [wake] [link] [profile] [compare5] [rss5] [overlap5]
#
# Without names everything runs (about 65 minutes, 35 of them rss and rss5); --quick runs few
# repetitions, to check that the programs work rather than to measure, and then
# writes its tables to the work folder instead of bench/RESULTS.md. compare5,
# rss5 and overlap5 run compare_bench, rss_bench and overlap_bench against a
# Firebird 5.0 server with its own
# client library, from the tree in ../shared/firebird (KORAVEL_FB_TREES names
# another folder), in a section of their own; without the tree they are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--quick] [compare] [service] [tick] [status] [rss] [log] [ini] [scan] [zone] [overlap] [wake] [link] [profile] [compare5] [rss5] [overlap5]" >&2; }

quick=()
programs=()
for arg in "$@"; do
  case "$arg" in
  --quick) quick=(--quick) ;;
  compare | service | tick | status | rss | log | ini | scan | zone | overlap | wake | link | profile | compare5 | rss5 | overlap5) programs+=("$arg") ;;
  *)
    usage
    exit 2
    ;;
  esac
done
((${#programs[@]})) || programs=(compare service tick status rss log ini scan zone overlap wake link profile compare5 rss5 overlap5)
wants() { [[ " ${programs[*]} " == *" $1 "* ]]; }

source scripts/deps.sh
# The tests' packages (the benchmarks use their support library and server),
# the profiler and the system-call tracer.
KORAVEL_PACKAGES+=("${KORAVEL_TEST_PACKAGES[@]}" valgrind strace)
koravel_install_missing

work=$(mktemp -d /tmp/koravel-bench.XXXXXX)
chmod 755 "$work"
server_pid=""
server5_pid=""

cleanup() {
  local rc=$?
  local pid
  for pid in $server_pid $server5_pid; do
    scripts/fbserver.sh stop "$pid"
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

targets=(koravel)
for p in "${programs[@]}"; do
  [[ "$p" == profile ]] && p=compare
  targets+=("${p%5}_bench")
done

echo "== build (build-bench, Release)"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DKORAVEL_TESTS=ON -DKORAVEL_BENCH=ON >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}" >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}

results="$work/results.md"
{
  echo "# Benchmark results"
  echo
  echo "Written by \`scripts/bench.sh${quick:+ --quick}\`; what each program measures and how is in"
  echo "[README.md](README.md). Times are in milliseconds unless a column says otherwise."
  echo
  echo "## Machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
  echo "| commit | $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)') |"
  echo "| CPU | $(nproc) x $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1) |"
  echo "| memory | $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) |"
  echo "| kernel | $(uname -r) |"
  echo "| system | $(. /etc/os-release && echo "$PRETTY_NAME") |"
  echo "| Firebird | $(dpkg-query -W -f='${Version}' firebird3.0-server 2>/dev/null || echo unknown), Super Server on 127.0.0.1 |"
  echo "| compiler | $(g++ --version | head -n 1) |"
  echo "| work folder | $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }') |"
  echo
  echo "## Figures"
  echo
} >"$results"
cat "$results"

if wants compare || wants service || wants tick || wants status || wants rss || wants overlap || wants wake || wants link || wants profile; then
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)
  # Above the range Linux hands out to outgoing connections (to 60999).
  port=$(scripts/fbserver.sh free-port 63050)
  scripts/fbserver.sh setup "$work/fb" "$port" "$password"
  scripts/fbserver.sh run "$work/fb" >"$work/fb.log" 2>&1 &
  server_pid=$!
  scripts/fbserver.sh wait "$port" 30
  export KORAVEL_TEST_FB_HOST="127.0.0.1/$port"
  export KORAVEL_TEST_FB_DATA="$work/fb/data"
  export KORAVEL_TEST_FB_PASSWORD="$password"
fi
export KORAVEL_TEST_WORK="$work"

# A program's Markdown, shown as it comes and added to the results.
run_program() {
  local name=$1
  echo "== ${name}_bench" >&2
  "build-bench/bench/${name}_bench" "${quick[@]}" | tee "$work/$name.md"
  cat "$work/$name.md" >>"$results"
}

# Instructions the client spends per task, by library, in the tick and in the
# floor (callgrind counts user-space instructions only), and the tick's most
# expensive functions.
profile() {
  local tasks=1000 rounds=3
  ((${#quick[@]})) && tasks=100 rounds=1
  local way pattern
  for way in tick floor; do
    if [[ $way == tick ]]; then pattern='koravel::TSectionModule::TimerTimer()'; else pattern='*FloorTick*'; fi
    echo "== callgrind: $way, $rounds rounds of $tasks tasks" >&2
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$way" --toggle-collect="$pattern" \
      build-bench/bench/compare_bench --profile "$tasks" "$rounds" >"$work/callgrind.$way.log" 2>&1 || {
      cat "$work/callgrind.$way.log" >&2
      return 1
    }
    callgrind_annotate --inclusive=no --threshold=100 "$work/callgrind.$way" 2>/dev/null |
      sed -n '/file:function/,$p' | tail -n +3 >"$work/functions.$way"
  done
  local per=$((tasks * rounds))
  echo "### Where the tick's client CPU goes"
  echo
  echo "Instructions the client runs per task, counted by callgrind over $rounds ticks of $tasks tasks (user"
  echo "space only: the kernel's part of sending and receiving is not counted), by library:"
  echo
  awk -v per="$per" '
    FNR == 1 { way = (FILENAME ~ /tick$/) ? "tick" : "floor" }
    /^ *[0-9,]+ / {
      n = $1; gsub(",", "", n)
      lib = "other"
      if (match($0, /\[[^]]*\]$/)) {
        lib = substr($0, RSTART + 1, RLENGTH - 2); sub(".*/", "", lib)
        if (lib ~ /_bench$/) lib = "Koravel (worker, database layer, log)"
        sub(/\.so.*/, "", lib)
      }
      count[way, lib] += n; libs[lib] = 1; total[way] += n
    }
    END {
      print "| library | tick | floor | tick - floor |"
      print "|---|---:|---:|---:|"
      for (lib in libs) if ((count["tick", lib] + count["floor", lib]) / per >= 1) printf "| %s | %.0f | %.0f | %+.0f |\n", lib, count["tick", lib] / per, count["floor", lib] / per, (count["tick", lib] - count["floor", lib]) / per
      printf "| all | %.0f | %.0f | %+.0f (%.1f %%) |\n\n", total["tick"] / per, total["floor"] / per, (total["tick"] - total["floor"]) / per, 100 * (total["tick"] - total["floor"]) / total["floor"]
    }' "$work/functions.tick" "$work/functions.floor" | sort_rows
  echo "The tick's 15 most expensive functions (instructions per task, own cost):"
  echo
  echo "| instructions | function | library |"
  echo "|---:|---|---|"
  head -n 15 "$work/functions.tick" | function_rows "$per"
  echo
  echo "What the tick adds: the 15 functions whose cost per task grows most from the floor to the tick"
  echo "(instructions per task, own cost, tick less floor):"
  echo
  echo "| instructions | function | library |"
  echo "|---:|---|---|"
  awk 'FNR == 1 { sign = (FILENAME ~ /tick$/) ? 1 : -1 }
       { line = $0; sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", line); n = $1; gsub(",", "", n); sum[line] += sign * n }
       END { for (f in sum) if (sum[f] > 0) printf "%d %s\n", sum[f], f }' "$work/functions.tick" "$work/functions.floor" |
    sort -nr | head -n 15 | function_rows "$per"
  echo
}

# Table rows from callgrind_annotate lines ("count (share) file:function [object]"
# or "count file:function [object]"), the count divided by $1.
function_rows() {
  sed -E 's/^ *([0-9,]+) +\( *[0-9.]+%\) +/\1 /' | awk -v per="$1" '{
      n = $1; gsub(",", "", n); $1 = ""; sub(/^ +/, "")
      lib = ""
      if (match($0, / \[[^]]*\]$/)) { lib = substr($0, RSTART + 2, RLENGTH - 3); $0 = substr($0, 1, RSTART - 1); sub(".*/", "", lib) }
      if (lib ~ /_bench$/) lib = "Koravel"
      sub(/^[^:]*:/, "")
      gsub(/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/, "std::string")
      gsub(/\|/, "\\|"); printf "| %.0f | `%s` | %s |\n", n / per, $0, lib
    }'
}

# Keeps the header rows first and the "all" row last, the libraries by tick cost between.
sort_rows() {
  awk 'NR <= 2 { print; next } /^\| all / { last = $0; next } /^\|/ { print | "sort -t\"|\" -k3 -nr" ; next } { rest = rest $0 "\n" }
       END { close("sort -t\"|\" -k3 -nr"); print last; printf "%s", rest }'
}

for p in compare service tick status rss log ini scan zone overlap wake link; do
  wants "$p" && run_program "$p"
done
if wants profile; then
  profile | tee "$work/profile.md"
  cat "$work/profile.md" >>"$results"
fi

# The Firebird 5.0 section: its server from the tree, and its own client
# library loaded by the programs (which then reads the tree's firebird.conf).
if wants compare5 || wants rss5 || wants overlap5; then
  trees=${KORAVEL_FB_TREES:-$PWD/../shared/firebird}
  tarball=$(ls "$trees"/firebird-5.0.*-x86_64.tar.xz 2>/dev/null | sort -V | tail -n 1)
  if [[ -z "$tarball" ]]; then
    echo "== Firebird 5.0: skipped, no firebird-5.0.*-x86_64.tar.xz in $trees"
  else
    tree="$work/tree-5.0"
    mkdir -p "$tree"
    tar -xJf "$tarball" -C "$tree" --strip-components=1
    password=${password:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)}
    port5=$(scripts/fbserver.sh free-port 63150)
    KORAVEL_FB_TREE=$tree scripts/fbserver.sh setup "$work/fb5" "$port5" "$password"
    scripts/fbserver.sh run "$work/fb5" >"$work/fb5.log" 2>&1 &
    server5_pid=$!
    scripts/fbserver.sh wait "$port5" 30
    {
      echo "## Firebird 5.0"
      echo
      echo "The same programs against a Firebird $(scripts/fbserver.sh version "$work/fb5") server started from"
      echo "\`$(basename "$tarball")\` (Super Server on 127.0.0.1), each loading that tree's own client library"
      echo "(\`LD_LIBRARY_PATH\`); the isql scripts of compare_bench run Debian's \`isql-fb\` with that library."
      echo
    } | tee -a "$results"
    for p in compare rss overlap; do
      wants "${p}5" || continue
      echo "== ${p}_bench against Firebird 5.0, its own client library" >&2
      (
        export KORAVEL_TEST_FB_HOST="127.0.0.1/$port5" KORAVEL_TEST_FB_DATA="$work/fb5/data"
        export KORAVEL_TEST_FB_PASSWORD="$password" LD_LIBRARY_PATH="$tree/lib"
        "build-bench/bench/${p}_bench" "${quick[@]}"
      ) | tee "$work/${p}5.md"
      cat "$work/${p}5.md" >>"$results"
    done
  fi
fi

if ((${#quick[@]})); then
  cp "$results" "build-bench/RESULTS-quick.md"
  echo "== quick run: tables in build-bench/RESULTS-quick.md, bench/RESULTS.md left as it was"
else
  cp "$results" bench/RESULTS.md
  echo "== written: bench/RESULTS.md"
fi
