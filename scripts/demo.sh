#!/usr/bin/env bash
# Runs Koravel's main job on this machine, in a folder of its own (build/demo):
# builds the program there, copies the executable in, creates an embedded demo
# database with three tasks (one due now, one that fails, one not due), writes
# the demo's Koravel.ini, runs koravel in the foreground until the due tasks
# have run, stops it with SIGTERM, and shows Log.txt and the task rows. Nothing
# outside build/demo is written, the build folder's own Koravel.ini and Log.txt
# included. Only the first run installs packages; later runs need no root.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/deps.sh
koravel_install_missing

demo=$PWD/build/demo
mkdir -p "$demo"
# A build folder of the demo's own, so that a build folder configured with the
# tests is left as it is.
cmake -S . -B "$demo/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAVEL_TESTS=OFF -DKORAVEL_BENCH=OFF >/dev/null
cmake --build "$demo/cmake" -j "$(nproc)" --target koravel

# The program's own folder: its Koravel.ini and Log.txt live beside it.
bin=$demo
db=$demo/demo.fdb
rm -rf "$bin/koravel" "$bin/Koravel.ini" "$bin/Log.txt" "$db" "$demo/firebird"
mkdir -p "$demo/firebird/lock" "$demo/firebird/tmp"
cp "$demo/cmake/koravel" "$bin/koravel"

# The embedded engine keeps its lock files and sort space here instead of
# /tmp/firebird, which may belong to another user or to the server.
export FIREBIRD_LOCK=$demo/firebird/lock FIREBIRD_TMP=$demo/firebird/tmp

isql() { isql-fb -q -user SYSDBA "$@"; }

# A plain file path: the client library opens it with its embedded engine.
isql <<SQL
CREATE DATABASE '$db';
CREATE TABLE TASKS (
  ID_TASKS       INTEGER NOT NULL PRIMARY KEY,
  TSK_STRING     VARCHAR(2000),
  TSK_TIME       TIME,
  TSK_LASTTIME   TIMESTAMP,
  TSK_LASTRESULT VARCHAR(1000),
  TSK_ENABLED    SMALLINT);
CREATE TABLE GREETINGS (SAID_AT TIMESTAMP, NOTE VARCHAR(100));
COMMIT;
INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES
  (1, 'insert into GREETINGS (SAID_AT, NOTE) values (current_timestamp, ''hello from Koravel'')', CURRENT_TIME, 1);
INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES
  (2, 'insert into NO_SUCH_TABLE values (1)', CURRENT_TIME, 1);
INSERT INTO TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED) VALUES
  (3, 'delete from GREETINGS', DATEADD(2 HOUR TO CURRENT_TIME), 1);
COMMIT;
SQL

cat >"$bin/Koravel.ini" <<INI
[Demo]
Database=$db
USERNAME=SYSDBA
Interval=2000
INI

echo "== running $bin/koravel (interval 2 s)"
"$bin/koravel" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true' EXIT

# The worker logs each task before running it; wait for both due ones.
for _ in $(seq 1 60); do
  if [[ -f $bin/Log.txt ]] && grep -q "ID_TASKS=2 " "$bin/Log.txt"; then break; fi
  sleep 1
done
sleep 1
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
echo "== koravel exited with status $status"

echo "== $bin/Log.txt"
tr -d '\r' <"$bin/Log.txt"

echo "== tasks"
isql "$db" <<'SQL'
SET LIST ON;
SELECT ID_TASKS, TSK_TIME, TSK_LASTTIME, TSK_LASTRESULT FROM TASKS ORDER BY ID_TASKS;
SELECT * FROM GREETINGS;
SQL

recorded=$(echo "SELECT COUNT(*) FROM TASKS WHERE TSK_LASTTIME IS NOT NULL;" | isql "$db" | tr -dc '0-9')
if [[ $status -ne 0 || $recorded != 2 ]]; then
  echo "demo failed: exit status $status, $recorded task results recorded (2 expected)" >&2
  exit 1
fi
echo "== demo done: tasks 1 and 2 ran and recorded their results; task 3 is not due"
