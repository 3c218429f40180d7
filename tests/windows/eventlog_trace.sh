#!/usr/bin/env bash
# The event-log records of the failures that reach no log file, as Wine
# traces ReportEventA (WINEDEBUG=+eventlog): Wine keeps no event log, and a
# process the service control manager starts has no standard error, so these
# runs are made from here. Usage: eventlog_trace.sh <build folder>
set -u
build=$1
dir=$(mktemp -d /tmp/koravel-trace.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
expect() {  # <what> <fixed text> <output>
  if ! grep -qF -- "$2" <<<"$3"; then
    echo "FAIL: $1: no line with: $2"
    failures=$((failures + 1))
  fi
}

# Started from a command line: the dispatcher call fails (1063); the system's
# text for it goes out under the executable's file name as an error record
# (type 1, category 0, event 0, one string); one line says how to run it; no
# Log.txt; status 1.
cp "$build/koravel.exe" "$dir/"
: >"$dir/Koravel.ini"
out=$(cd "$dir" && WINEDEBUG=+eventlog wine koravel.exe 2>&1)
rc=$?
[ "$rc" -eq 1 ] || { echo "FAIL: command line run: status $rc, not 1"; failures=$((failures + 1)); }
expect "command line run" 'RegisterEventSourceA ((null),"koravel.exe")' "$out"
expect "command line run" ',0x0001,0x0000,0x00000000,0000000000000000,0x0001,' "$out"
expect "command line run" 'ReportEventW L"Service controller connect failed."' "$out"
expect "command line run" "koravel.exe runs as the Windows service FirebirdVexoScheduler, which the service control manager starts: register it with koravel.exe -install, check Koravel.ini with -check, see the tasks with -status (-help lists every switch)" "$out"
[ ! -e "$dir/Log.txt" ] || { echo "FAIL: command line run wrote Log.txt"; failures=$((failures + 1)); }

# Log.txt cannot be written when the service starts: the start fails and the
# record goes out under the service name.
cp "$build/tests/hostrun.exe" "$dir/"
mkdir "$dir/Log.txt"
out=$(cd "$dir" && WINEDEBUG=+eventlog wine hostrun.exe 2>&1)
expect "unwritable Log.txt" 'RegisterEventSourceA ((null),"FirebirdVexoScheduler")' "$out"
expect "unwritable Log.txt" 'ReportEventW L"Service failed on start: File access denied"' "$out"

if [ "$failures" -ne 0 ]; then
  echo "--- last output:"
  echo "$out"
  exit 1
fi
echo "event-log records as expected"
