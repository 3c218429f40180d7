#!/usr/bin/env bash
# Private Firebird server for the tests: its own root folder, port, IPC name and
# security database, never the machine's own service. The server is Debian's
# 3.0, or, when KORAVEL_FB_TREE names one at setup, a Firebird tree of its own
# (a .tar.xz or an unpacked folder holding bin/firebird), copied into ROOT; the
# later commands find out which from ROOT.
#
#   fbserver.sh setup ROOT PORT PASSWORD   lay out ROOT and set SYSDBA's password
#   fbserver.sh run ROOT [CLOCKFILE]       run the server in the foreground; with
#                                          CLOCKFILE, under faketime reading that file
#                                          (TZ in the environment sets the server's zone)
#   fbserver.sh version ROOT               print the server's version (3.0, 4.0, 5.0)
#   fbserver.sh wait PORT [SECONDS]        wait until the server accepts connections
#   fbserver.sh free-port BASE             print the first port from BASE (1024 to 65535) nobody listens on
#   fbserver.sh stop PID...                stop servers: SIGTERM, then SIGKILL after 10 s
#   fbserver.sh check ROOT PORT PASSWORD PID
#                                          fail unless the server answering on PORT is
#                                          process PID and takes PASSWORD
#   fbserver.sh keep ROOT PORT PASSWORD    hold an attachment to the server's security
#                                          database until killed (run it under setsid)
#   fbserver.sh kept ROOT PORT PASSWORD [SECONDS]
#                                          wait until such an attachment is held
#
# Why a kept attachment: 60 s after its last attachment ends the server closes
# the security database, and 60 s later unloads its engine, each on a timer that
# runs by the wall clock. Under faketime a clock moved forward fires such a timer
# at once, and an engine unloaded in the middle of a login leaves the server
# refusing every login ("Error occurred during login") for minutes. An attachment
# that lives as long as the server keeps both timers from ever being armed.
set -euo pipefail
# The servers and their tools load their own client library, never the one a
# test was pointed at.
unset LD_LIBRARY_PATH

# The packages install under the machine's multiarch folder (x86_64-linux-gnu, ...).
FBLIB=$(ls -d /usr/lib/*/firebird/3.0 2>/dev/null | head -n 1)
PACKAGED_SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A root laid out from a tree runs that tree's programs; one laid out from the
# packages runs the system's.
is_tree() { [[ -x "$1/bin/firebird" ]]; }
security_db() { if is_tree "$1"; then echo "$1/security.fdb"; else echo "$1/security3.fdb"; fi; }
isql_of() { if is_tree "$1"; then echo "$1/bin/isql"; else echo isql-fb; fi; }

# Lays out ROOT from the tree KORAVEL_FB_TREE names. Copied, not linked: 4.0
# refuses to load its engine from a linked plugins folder, and each server
# needs a firebird.conf of its own.
setup_tree() {
  local root=$1 port=$2 password=$3 tree=$KORAVEL_FB_TREE
  rm -rf "$root"
  mkdir -p "$root"
  if [[ -f "$tree" ]]; then
    tar -xJf "$tree" -C "$root" --strip-components=1
  elif [[ -x "$tree/bin/firebird" ]]; then
    cp -a "$tree/." "$root/"
  else
    echo "KORAVEL_FB_TREE=$tree is neither a .tar.xz nor a folder holding bin/firebird" >&2
    exit 1
  fi
  mkdir -p "$root/data" "$root/lock" "$root/tmp"
  local shipped
  shipped=$(ls "$root"/security[0-9].fdb | head -n 1)
  mv "$shipped" "$root/security.fdb"
  chmod u+w "$root/firebird.conf" "$root/databases.conf"
  cat >>"$root/firebird.conf" <<CONF

# Private test server
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
IpcName = koravel_test_$port
SecurityDatabase = $root/security.fdb
CONF
  cat >"$root/databases.conf" <<CONF
security.db = $root/security.fdb
{
  RemoteAccess = true
}
CONF
  echo "create or alter user SYSDBA password '$password' using plugin Srp; commit; exit;" |
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
      "$root/bin/isql" -q -b -user SYSDBA "$root/security.fdb" >"$root/setup.log" 2>&1 || {
    cat "$root/setup.log" >&2
    exit 1
  }
}

cmd=${1:-}
case "$cmd" in
setup)
  root=$2 port=$3 password=$4
  if [[ -n "${KORAVEL_FB_TREE:-}" ]]; then
    setup_tree "$root" "$port" "$password"
    exit 0
  fi
  rm -rf "$root"
  mkdir -p "$root/data" "$root/lock" "$root/tmp"
  for f in firebird.msg intl plugins UDF lib; do ln -s "$FBLIB/$f" "$root/$f"; done
  cp /etc/firebird/3.0/plugins.conf "$root/"
  # The packaged security database is readable by root and the firebird group
  # only; anyone else gets a new, empty one, to which the Srp plugin adds its
  # users table when SYSDBA is created below.
  fresh_security_db=""
  if [[ -r "$PACKAGED_SECURITY_DB" ]]; then
    cp "$PACKAGED_SECURITY_DB" "$root/security3.fdb"
  else
    fresh_security_db=1
  fi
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
  # The keeper attaches it over loopback (see "keep").
  RemoteAccess = true
}
CONF
  if [[ -n "$fresh_security_db" ]]; then
    echo "create database '$root/security3.fdb'; exit;" |
      FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
        isql-fb -q -b -user SYSDBA >"$root/setup.log" 2>&1 || {
      cat "$root/setup.log" >&2
      exit 1
    }
  fi
  # The embedded engine writes the password into the private security database.
  echo "create or alter user SYSDBA password '$password' using plugin Srp; commit; exit;" |
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
      isql-fb -q -b -user SYSDBA "$root/security3.fdb" >"$root/setup.log" 2>&1 || {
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
  if is_tree "$root"; then exec "$root/bin/firebird"; fi
  exec /usr/sbin/firebird
  ;;
version)
  root=$2
  if is_tree "$root"; then
    "$root/bin/isql" -z </dev/null 2>/dev/null | sed -n 's/.*V\([0-9]*\.[0-9]*\).*/\1/p' | head -n 1
  else
    echo 3.0
  fi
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
check)
  root=$2 port=$3 password=$4 pid=$5
  out=$(echo "set list on; select mon\$server_pid as server_pid from mon\$attachments where mon\$attachment_id = current_connection;" |
    ISC_USER=SYSDBA ISC_PASSWORD=$password "$(isql_of "$root")" -q -b "127.0.0.1/$port:$(security_db "$root")" 2>&1) || true
  answered=$(sed -n 's/^SERVER_PID *//p' <<<"$out")
  if [[ "$answered" != "$pid" ]]; then
    echo "port $port: expected the server started as process $pid, found ${answered:-none}:" >&2
    echo "$out" >&2
    exit 1
  fi
  ;;
keep)
  root=$2 port=$3 password=$4
  # isql attaches, then waits for commands that never come.
  sleep infinity | ISC_USER=SYSDBA ISC_PASSWORD=$password "$(isql_of "$root")" -q "127.0.0.1/$port:$(security_db "$root")"
  ;;
kept)
  root=$2 port=$3 password=$4 seconds=${5:-30}
  # Waits until some other attachment than this query's own holds the security database.
  for ((i = 0; i < seconds * 10; i++)); do
    n=$(echo "set list on; select count(*) as others from mon\$attachments where mon\$attachment_id <> current_connection and mon\$remote_process containing 'isql';" |
      ISC_USER=SYSDBA ISC_PASSWORD=$password "$(isql_of "$root")" -q -b "127.0.0.1/$port:$(security_db "$root")" 2>/dev/null | sed -n 's/^OTHERS *//p')
    if [[ "${n:-0}" -ge 1 ]]; then exit 0; fi
    sleep 0.1
  done
  echo "no attachment held the security database of the server on port $port within ${seconds}s" >&2
  exit 1
  ;;
free-port)
  # Never a port below 1024, where only root may listen, nor one past the last.
  port=$2
  if [[ ! "$port" =~ ^[0-9]+$ ]] || ((port < 1024 || port > 65535)); then
    echo "free-port: $port is not a port from 1024 to 65535" >&2
    exit 1
  fi
  while port_in_use "$port"; do port=$((port + 1)); done
  if ((port > 65535)); then
    echo "free-port: no free port from $2 to 65535" >&2
    exit 1
  fi
  echo "$port"
  ;;
*)
  echo "usage: $0 setup ROOT PORT PASSWORD | run ROOT [CLOCKFILE] | version ROOT | wait PORT [SECONDS] | check ROOT PORT PASSWORD PID | keep ROOT PORT PASSWORD | kept ROOT PORT PASSWORD [SECONDS] | free-port BASE | stop PID..." >&2
  exit 2
  ;;
esac
