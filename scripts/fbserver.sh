#!/usr/bin/env bash
# Private Firebird server for the tests: its own root folder, port, IPC name and
# security database, never the machine's own service.
#
#   fbserver.sh setup ROOT PORT PASSWORD   lay out ROOT and set SYSDBA's password
#   fbserver.sh run ROOT [CLOCKFILE]       run the server in the foreground; with
#                                          CLOCKFILE, under faketime reading that file
#   fbserver.sh wait PORT [SECONDS]        wait until the server accepts connections
#   fbserver.sh free-port BASE             print the first port from BASE nobody listens on
#   fbserver.sh stop PID...                stop servers: SIGTERM, then SIGKILL after 10 s
set -euo pipefail

# The packages install under the machine's multiarch folder (x86_64-linux-gnu, ...).
FBLIB=$(ls -d /usr/lib/*/firebird/3.0 2>/dev/null | head -n 1)
PACKAGED_SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

cmd=${1:-}
case "$cmd" in
setup)
  root=$2 port=$3 password=$4
  rm -rf "$root"
  mkdir -p "$root/data" "$root/lock" "$root/tmp"
  for f in firebird.msg intl plugins UDF lib; do ln -s "$FBLIB/$f" "$root/$f"; done
  cp /etc/firebird/3.0/plugins.conf "$root/"
  cp "$PACKAGED_SECURITY_DB" "$root/security3.fdb"
  cat >"$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
IpcName = koravel_test_$port
SecurityDatabase = $root/security3.fdb
RootDirectory = $root
CONF
  cat >"$root/databases.conf" <<CONF
security.db = $root/security3.fdb
{
  RemoteAccess = false
}
CONF
  # The embedded engine writes the password into the private security database.
  echo "create or alter user SYSDBA password '$password' using plugin Srp; commit; exit;" |
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
      isql-fb -q -user SYSDBA "$root/security3.fdb" >"$root/setup.log" 2>&1 || {
    cat "$root/setup.log" >&2
    exit 1
  }
  ;;
run)
  root=$2 clock=${3:-}
  export FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp
  if [[ -n "$clock" ]]; then
    [[ -f "$clock" ]] || echo "+0" >"$clock"
    export LD_PRELOAD=$FAKETIME_LIB FAKETIME_TIMESTAMP_FILE=$clock FAKETIME_NO_CACHE=1 \
      FAKETIME_DONT_FAKE_MONOTONIC=1
  fi
  exec /usr/sbin/firebird
  ;;
wait)
  port=$2 seconds=${3:-30}
  for ((i = 0; i < seconds * 10; i++)); do
    if port_in_use "$port"; then exit 0; fi
    sleep 0.1
  done
  echo "firebird did not listen on port $port within ${seconds}s" >&2
  exit 1
  ;;
stop)
  shift
  # The server can hang in its own shutdown; a script waiting for it must not.
  kill "$@" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive=0
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then alive=1; fi
    done
    ((alive)) || exit 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  ;;
free-port)
  port=$2
  while port_in_use "$port"; do port=$((port + 1)); done
  echo "$port"
  ;;
*)
  echo "usage: $0 setup ROOT PORT PASSWORD | run ROOT [CLOCKFILE] | wait PORT [SECONDS] | free-port BASE | stop PID..." >&2
  exit 2
  ;;
esac
