#!/usr/bin/env bash
# Tries the service under a real systemd: a minimal Debian 12 root booted with
# systemd-nspawn -b, with Debian's Firebird 3.0 server running in it. Three
# parts:
#
#   the .deb      installed with dpkg: the service starts as Type=notify
#                 (active, StatusText), runs a task against the server, a
#                 failing task starts the OnFailure command, a
#                 systemctl stop during a long task waits for it and its result
#                 is recorded, kill -9 of the main process is followed by a
#                 restart; failures are mailed through Debian's exim4 by the
#                 script of docs/configuration.md, with msmtp and with curl,
#                 and delivered to a local mailbox; a purge leaves the root as
#                 it was;
#   -install      the unit koravel -install writes for the program copied into
#                 /opt/koravel by hand: the same start, task, stop and restart,
#                 then koravel -uninstall, which leaves /etc/systemd as it was;
#   the upgrade   the previous release's .deb, built from its commit, is
#                 installed and upgraded to this one with apt; the service runs
#                 on with its Koravel.ini and Log.txt, and a purge leaves the
#                 root as it was.
#
# The root is made once with debootstrap and cached in
# /var/cache/koravel-test (KORAVEL_TEST_CACHE names another folder), under a
# name that holds the hash of its package list; each run boots an overlay of
# it (a copy where overlayfs is missing), so the cache stays as it was made.
# Commands reach the container through nsenter into its PID 1's namespaces
# (systemd-nspawn --register=no leaves machinectl and systemd-run -M out).
#
#   scripts/test-systemd.sh [DEB]   DEB: the package to try; by default the
#                                   newest in build/packages (built when there
#                                   is none); the -install part runs the program
#                                   of build/package-work/linux
#
# The previous release is the commit KORAVEL_PREVIOUS_RELEASE names (by default
# that of 1.0.0). Its tree is taken with git archive into this run's folder and
# its own scripts/package.sh builds its .deb there, in the background while the
# container boots; nothing of it is kept. Where the checkout lacks the commit
# (a shallow clone, an archive), the upgrade starts from this package with a
# lower version in its control file instead, and one line says so.
#
# Where the machine cannot boot a container (not root, no systemd-nspawn, no
# cached root and no debootstrap, a boot that fails) it says why in one line
# and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
started=$SECONDS

unit=FirebirdVexoScheduler.service
folder=/opt/koravel
skip() {
  echo "test-systemd: skipped: $*"
  exit 0
}
fail() {
  echo "test-systemd: FAILED: $*" >&2
  exit 1
}

((EUID == 0)) || skip "only root may boot a container"
source scripts/deps.sh
KORAVEL_PACKAGES+=("${KORAVEL_PACKAGE_PACKAGES[@]}")
koravel_install_missing >/dev/null
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v nsenter >/dev/null || skip "no nsenter (package util-linux)"

# The root: systemd as PID 1, Debian's Firebird server and its isql, what the
# .deb depends on and recommends (apt would fetch logrotate otherwise, and the
# container has no network), Debian's default mail server and the two SMTP
# clients the mail example of docs/configuration.md is given for.
root_packages=systemd,systemd-sysv,dbus,firebird3.0-server,firebird3.0-utils,libfbclient2,adduser
root_packages+=,logrotate,exim4-daemon-light,msmtp,curl
cache=${KORAVEL_TEST_CACHE:-/var/cache/koravel-test}
cached=$cache/bookworm-systemd-$(echo "bookworm minbase $root_packages" | md5sum | cut -c1-12)
# A container that cannot make namespaces cannot boot one: say so before the
# minutes a root takes to make.
unshare --mount --pid --fork true 2>/dev/null || skip "this machine gives no mount and pid namespaces to boot a container in"
if [[ ! -d "$cached" ]]; then
  command -v debootstrap >/dev/null || skip "no cached root in $cached, and no debootstrap to make one"
  echo "== making the cached root $cached (once)"
  mkdir -p "$cache"
  making=$(mktemp -d "$cached.new.XXXXXX")
  chmod 755 "$making"
  # A network that drops the mirror's packets would hold debootstrap's
  # downloads for hours: the root gets 15 minutes.
  if ! timeout 900 debootstrap --variant=minbase --include="$root_packages" bookworm "$making" \
    http://deb.debian.org/debian >"$making.log" 2>&1; then
    rm -rf --one-file-system "$making"
    skip "debootstrap could not make the root: $(tail -n 1 "$making.log")"
  fi
  rm -f "$making.log"
  # No login prompt on the console, which nobody reads here.
  ln -sf /dev/null "$making/etc/systemd/system/console-getty.service"
  # A run beside this one may have made it first.
  mv -T "$making" "$cached" 2>/dev/null || rm -rf --one-file-system "$making"
fi

deb=${1:-}
if [[ -z "$deb" ]]; then
  arch=$(dpkg --print-architecture)
  compgen -G "build/packages/koravel_*_$arch.deb" >/dev/null || scripts/package.sh --deb -- -DKORAVEL_WERROR=ON >/dev/null
  deb=$(ls -t build/packages/koravel_*_"$arch".deb | head -n 1)
fi
[[ -f "$deb" ]] || fail "no package $deb"
deb=$(realpath "$deb")
version=$(dpkg-deb -f "$deb" Version)

work=$(mktemp -d /var/tmp/koravel-systemd.XXXXXX)
merged=$work/root
nspawn_pid=""
leader=""
mounted=0
previous_pid=""

cleanup() {
  local rc=$?
  if [[ -n "$previous_pid" ]]; then
    kill -TERM -- "-$previous_pid" 2>/dev/null || true
    wait "$previous_pid" 2>/dev/null || true
  fi
  if [[ -n "$nspawn_pid" ]]; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if ((rc != 0)) && [[ -f "$work/console.log" ]]; then
    echo "---- the container's console" >&2
    tail -n 40 "$work/console.log" >&2
  fi
  if ((mounted)); then umount "$merged" 2>/dev/null || umount -l "$merged" || true; fi
  rm -rf --one-file-system "$work"
  exit "$rc"
}
trap cleanup EXIT

# The previous release, built in a session of its own (so that cleanup can end
# all of it) and at a lower priority than the container's services.
previous=${KORAVEL_PREVIOUS_RELEASE:-f56e2c1}
previous_missing=""
if git -C "$repo" cat-file -e "$previous^{commit}" 2>/dev/null; then
  echo "== building the previous release's .deb from $previous, in the background"
  mkdir "$work/previous"
  git -C "$repo" archive "$previous" | tar -x -C "$work/previous"
  SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct "$previous") \
    setsid nice -n 10 bash -c 'started=$(date +%s); cd "$1" && scripts/package.sh --deb; rc=$?
      echo $(($(date +%s) - started)) >../previous.seconds; exit $rc' build "$work/previous" \
    </dev/null >"$work/previous.log" 2>&1 &
  previous_pid=$!
else
  previous_missing="this checkout lacks the commit $previous"
fi

echo "== booting an overlay of $cached"
mkdir -p "$merged" "$work/upper" "$work/overlay-work"
if mount -t overlay overlay -o "lowerdir=$cached,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" 2>/dev/null; then
  mounted=1
else
  cp -a "$cached/." "$merged/"
fi
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.1.1 koravel-test\n' >"$merged/etc/hosts"
echo koravel-test >"$merged/etc/hostname"
# Where no systemd runs the machine the container stays in this process's
# cgroup (--keep-unit); under one, nspawn asks it for a scope of its own.
keep_unit=(--keep-unit)
[[ ! -d /run/systemd/system ]] || keep_unit=()
systemd-nspawn -q -b --register=no "${keep_unit[@]}" --private-network -D "$merged" </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  # The container's PID 1 is systemd-nspawn's child.
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == systemd ]] && leader=$child
  done
  [[ -n "$leader" ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || skip "systemd-nspawn could not boot the root: $(tail -n 1 "$work/console.log")"
  sleep 0.1
done
[[ -n "$leader" ]] || skip "no systemd came up in the container: $(tail -n 1 "$work/console.log")"

# inside COMMAND...: runs COMMAND in the container, as root, in a clean
# environment. -r and -w: in a chroot, entering the mount namespace alone would
# leave the command at the chroot's root, not the container's.
inside() {
  nsenter -t "$leader" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# "offline" (or no bus at all) until the manager in the container listens,
# then it waits for the boot to end.
boot_deadline=$((SECONDS + 90))
while ((SECONDS < boot_deadline)); do
  state=$(timeout 60 nsenter -t "$leader" -a -r -w env -i PATH=/usr/bin:/bin \
    systemctl is-system-running --wait 2>&1 || true)
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.2
done
# Nothing of the package is in the container yet: a boot that does not end is
# the machine's, and skips.
[[ "$state" == running || "$state" == degraded ]] || skip "the container did not finish booting: $state"
[[ "$state" == running ]] || echo "test-systemd: the container runs degraded: $(inside systemctl --failed --no-legend | xargs)"

# expect WHAT COMMAND...: the command must succeed; its output is not shown.
expect() {
  local what=$1
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
  echo "ok: $what"
}
# same WHAT EXPECTED ACTUAL
same() {
  [[ "$2" == "$3" ]] || fail "$1"$'\n'"expected: $2"$'\n'"actual:   $3"
  echo "ok: $1"
}
# unchanged WHAT BEFORE AFTER: two snapshots; a failure shows how they differ.
unchanged() {
  [[ "$2" == "$3" ]] || fail "$1"$'\n'"$(diff <(echo "$2") <(echo "$3") || true)"
  echo "ok: $1"
}
# until_true SECONDS COMMAND...: true once COMMAND succeeds within SECONDS
# (COMMAND runs again each time: a function, not an expanded $(...)).
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
show() { inside systemctl show -p "$1" --value $unit; }
status() { inside systemctl status --no-pager -n 20 $unit || true; }
# is PROPERTY VALUE: the unit's property has that value now.
is() { [[ "$(show "$1")" == "$2" ]]; }
is_active() { [[ "$(inside systemctl is-active $unit)" == active ]]; }
restarted_since() { [[ "$(show MainPID)" != "$1" ]] && is_active && is StatusText running; }
journal_has() { inside journalctl -u $unit --no-pager -o cat | grep -q -F "$1"; }

expect "Debian's Firebird server runs in the container" until_true 30 inside systemctl is-active firebird3.0.service
expect "Debian's exim4 runs in the container" until_true 30 inside systemctl is-active exim4.service
# The mail's reader, whose mailbox is /var/mail/ops (exim4 delivers from its home).
inside useradd --create-home ops
password=$(sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$merged/etc/firebird/3.0/SYSDBA.password")
[[ -n "$password" ]] || fail "no SYSDBA password in the root's /etc/firebird/3.0/SYSDBA.password"
database=localhost:/var/lib/firebird/3.0/data/koravel.fdb

# sql STATEMENTS: runs them with isql on the test database as SYSDBA.
sql() {
  printf '%s\n' "$1" >"$merged/root/statements.sql"
  inside env ISC_USER=SYSDBA ISC_PASSWORD="$password" isql-fb -q -b -i /root/statements.sql "$database"
}
# value QUERY: the one value QUERY selects.
value() {
  printf 'set heading off;\n%s\n' "$1" >"$merged/root/query.sql"
  inside env ISC_USER=SYSDBA ISC_PASSWORD="$password" isql-fb -q -b -i /root/query.sql "$database" | xargs
}

# fresh_database: the tasks table of the examples and three tasks, all off:
# 1 a quick insert, 3 a failing insert, 2 a statement that keeps the server
# busy for 8 seconds; and MAIL_TASKS with two failing inserts, 4 and 5.
fresh_database() {
  inside rm -f /var/lib/firebird/3.0/data/koravel.fdb
  printf "create database '%s';\n" "$database" >"$merged/root/create.sql"
  inside env ISC_USER=SYSDBA ISC_PASSWORD="$password" isql-fb -q -b -i /root/create.sql >/dev/null
  cp "$repo/packaging/examples/tasks.sql" "$merged/root/tasks.sql"
  inside env ISC_USER=SYSDBA ISC_PASSWORD="$password" isql-fb -q -b -i /root/tasks.sql "$database" >/dev/null
  sql "create table RUNS (N integer);
commit;
insert into TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
  values (1, 'insert into RUNS (N) values (1)', '00:00:00', 0);
insert into TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
  values (3, 'insert into NO_SUCH_TABLE (N) values (3)', '00:00:00', 0);
insert into TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
  values (2, 'execute block as declare t timestamp; begin t = dateadd(8 second to cast(''NOW'' as timestamp)); while (cast(''NOW'' as timestamp) < t) do begin end insert into RUNS (N) values (2); end', '00:00:00', 0);
create table MAIL_TASKS (ID_TASKS integer not null primary key, TSK_STRING varchar(4000), TSK_TIME time,
  TSK_LASTTIME timestamp, TSK_LASTRESULT varchar(1000), TSK_ENABLED smallint);
commit;
insert into MAIL_TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
  values (4, 'insert into NO_SUCH_TABLE (N) values (4)', '00:00:00', 0);
insert into MAIL_TASKS (ID_TASKS, TSK_STRING, TSK_TIME, TSK_ENABLED)
  values (5, 'insert into NO_SUCH_TABLE (N) values (5)', '00:00:00', 0);
commit;" >/dev/null
}
# due ID [TABLE]: the task falls due now, at the next tick (its time two
# seconds ago, so that a run a minute before midnight still finds it due today).
due() {
  sql "update ${2:-TASKS} set TSK_ENABLED = 1, TSK_LASTTIME = null, TSK_LASTRESULT = null,
  TSK_TIME = dateadd(-2 second to current_time) where ID_TASKS = $1;
commit;" >/dev/null
}
result_of() { value "select coalesce(TSK_LASTRESULT, '<none>') from TASKS where ID_TASKS = $1;"; }
ran() { [[ "$(result_of "$1")" != "<none>" ]]; }
log_has() { grep -q "$1" "$merged$folder/Log.txt" 2>/dev/null; }

write_ini() {
  cat >"$merged/root/Koravel.ini" <<INI
[Accounts]
Database=$database
USERNAME=SYSDBA
PASSWORD=$password
Interval=1000
Timeout=30
OnFailure=$folder/alert "two words"
INI
  inside install -m 640 -o root -g koravel /root/Koravel.ini $folder/Koravel.ini
  # The OnFailure command: what it was given, in the one folder it may write.
  cat >"$merged/root/alert" <<'SH'
#!/bin/sh
printf '%s|%s|%s|%s|%s\n' "$KORAVEL_EVENT" "$KORAVEL_SECTION" "$KORAVEL_TASK" "$1" "$(id -un)" >/opt/koravel/alert.part
mv /opt/koravel/alert.part /opt/koravel/alert.out
SH
  inside install -m 755 -o root -g root /root/alert $folder/alert
  inside rm -f $folder/alert.out
}

# exercise: the service of either installation, enabled and started, with
# Koravel.ini written and the database fresh.
exercise() {
  same "Type=notify: the service is active once it says it is running" "active running" \
    "$(inside systemctl is-active $unit) $(show StatusText)"
  due 1
  expect "a task runs against the Firebird server" until_true 30 ran 1
  same "the task's result is recorded" "OK 1" "$(result_of 1) $(value 'select count(*) from RUNS where N = 1;')"

  due 3
  expect "a failed task starts the OnFailure command under the unit's restrictions" until_true 30 test -e "$merged$folder/alert.out"
  same "the command gets the event, the section, the task and its arguments, as the account" \
    "failed|Accounts|3|two words|koravel" "$(cat "$merged$folder/alert.out")"
  ! log_has "OnFailure" || fail "Log.txt tells of a failing OnFailure command: $(grep OnFailure "$merged$folder/Log.txt")"
  sql "update TASKS set TSK_ENABLED = 0 where ID_TASKS = 3;
commit;" >/dev/null

  due 2
  expect "the long task starts" until_true 30 log_has "ID_TASKS=2 "
  local stop_started=$SECONDS
  inside systemctl stop $unit
  local waited=$((SECONDS - stop_started))
  same "systemctl stop waits for the long task, whose result is recorded" "inactive OK 1" \
    "$(inside systemctl is-active $unit || true) $(result_of 2) $(value 'select count(*) from RUNS where N = 2;')"
  ((waited >= 3)) || fail "the stop took $waited s, less than what the task had left"
  expect "the stop is in Log.txt after the task" test "$(tr -d '\r' <"$merged$folder/Log.txt" | tail -n 1 | cut -d' ' -f2-)" = "Service stop"

  inside systemctl start $unit
  local first restarts
  first=$(show MainPID)
  restarts=$(show NRestarts)
  inside sh -c "kill -9 $first"
  until_true 30 is NRestarts $((restarts + 1)) ||
    fail "after kill -9 of $first systemd did not restart the service: $(status)"
  echo "ok: after kill -9 systemd restarts the service (Restart=on-failure)"
  expect "the restarted service is active again" until_true 30 is_active
  [[ "$(show MainPID)" != "$first" ]] || fail "the main process after the restart is the killed one"
  same "the restarted service says it is running" "running" "$(show StatusText)"
}

snapshot() {
  inside sh -c 'find /etc /opt /lib/systemd /usr/lib/systemd /usr/share/doc /var/lib/systemd -xdev 2>/dev/null |
      grep -v -e "^/etc/[a-z]*-$" -e "^/etc/ld.so.cache$" -e "^/var/lib/systemd/timers" \
        -e "^/var/lib/systemd/random-seed$" -e "^/var/lib/systemd/catalog" | LC_ALL=C sort
    md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow
    dpkg-statoverride --list | LC_ALL=C sort'
}

# mail_of ID: the message in ops's mailbox whose subject names ID_TASKS=ID.
mail_of() {
  awk -v id="ID_TASKS=$1 " '/^From / { if (hit) exit; text = "" } { text = text $0 "\n" }
    /^Subject: / && index($0, id) { hit = 1 } END { if (hit) printf "%s", text }' "$merged/var/mail/ops" 2>/dev/null
}
mailed() { [[ -n "$(mail_of "$1")" ]]; }

# check_mail ID VIA: the failure of MAIL_TASKS' task ID, mailed with VIA.
check_mail() {
  local message host line
  message=$(mail_of "$1")
  host=$(inside hostname)
  local lines=("Section: Mail" "Task: $1" "Event: failed" "Table unknown" "NO_SUCH_TABLE"
    "To: ops@localhost" "From: Koravel <koravel@$host>")
  # The host and the task's statement, and the failure text's line breaks
  # kept: OnFailure's command gets KORAVEL_HOST, KORAVEL_STATEMENT and
  # KORAVEL_RESULT with LF line ends.
  lines+=("Subject: Koravel on $host: [Mail] ID_TASKS=$1 failed" "Host: $host"
    "Statement: insert into NO_SUCH_TABLE (N) values ($1)")
  [[ "$message" == *$'\nDynamic SQL Error\nSQL error code = -204\n'* && "$message" != *$'\r'* ]] ||
    fail "the mail sent with $2 breaks the failure text's lines otherwise:"$'\n'"$message"
  for line in "${lines[@]}"; do
    grep -q -x -F "$line" <<<"$message" || fail "the mail sent with $2 lacks the line '$line':"$'\n'"$message"
  done
  echo "ok: the mail sent with $2 names the section, the task, the event and the failure"
}

# mail_failures: a section whose OnFailure is the mail script of
# docs/configuration.md, once with msmtp and once with curl as it gives them;
# each failing task's mail is delivered by exim4 to ops's mailbox.
mail_failures() {
  local script="$work/mail-failure" curl_line
  awk '/^```sh$/ { block = ""; on = 1; next }
    on && /^```$/ { if (block ~ /\n# \/opt\/koravel\/mail-failure TO:/) { printf "%s", block; exit } on = 0; next }
    on { block = block $0 "\n" }' "$repo/docs/configuration.md" >"$script"
  grep -q '^} | msmtp ' "$script" || fail "docs/configuration.md has no mail script that ends in msmtp"
  curl_line=$(awk '/^```sh$/ { getline line; getline end; if (line ~ /^\} \| curl / && end == "```") { print line; exit } }' \
    "$repo/docs/configuration.md")
  [[ -n "$curl_line" ]] || fail "docs/configuration.md gives no curl line for the mail script"
  { sed '$d' "$script"; echo "$curl_line"; } >"$script-curl"
  cp "$script" "$merged/root/mail-failure"
  inside install -m 755 -o root -g root /root/mail-failure $folder/mail-failure
  cat >>"$merged/root/Koravel.ini" <<INI

[Mail]
Database=$database
USERNAME=SYSDBA
PASSWORD=$password
TasksTableName=MAIL_TASKS
Interval=1000
OnFailure=$folder/mail-failure ops@localhost
INI
  inside install -m 640 -o root -g koravel /root/Koravel.ini $folder/Koravel.ini
  inside systemctl restart $unit
  due 4 MAIL_TASKS
  expect "a failure is mailed with msmtp to exim4 on 127.0.0.1:25, under the unit's restrictions" until_true 30 mailed 4
  check_mail 4 msmtp
  cp "$script-curl" "$merged/root/mail-failure"
  inside install -m 755 -o root -g root /root/mail-failure $folder/mail-failure
  due 5 MAIL_TASKS
  expect "a failure is mailed with curl the same way" until_true 30 mailed 5
  check_mail 5 curl
  ! log_has "OnFailure" || fail "Log.txt tells of a failing OnFailure command: $(grep OnFailure "$merged$folder/Log.txt")"
}

# upgrade_to_package: the package (/root/koravel.deb) installed over what is
# installed now, with apt as an administrator would; the service runs on with
# its Koravel.ini and Log.txt.
upgrade_to_package() {
  local from=$1 before_upgrade log_size
  inside systemctl restart $unit
  expect "$from is active" until_true 30 is_active
  due 1
  expect "$from runs a task" until_true 30 ran 1
  cp -p "$merged$folder/Koravel.ini" "$work/Koravel.ini.before"
  cp "$merged$folder/Log.txt" "$work/Log.txt.before"
  log_size=$(stat -c %s "$work/Log.txt.before")
  before_upgrade=$(show MainPID)
  inside apt-get install -y /root/koravel.deb >"$work/apt.out" 2>&1 || fail "apt-get install: $(cat "$work/apt.out")"
  expect "apt takes the package for an upgrade of $from" grep -q '^1 upgraded, 0 newly installed' "$work/apt.out"
  same "the upgrade installed the package" "$version" "$(inside dpkg-query -W -f='${Version}' koravel)"
  expect "the upgrade restarted the service" until_true 30 restarted_since "$before_upgrade"
  expect "the upgrade kept Koravel.ini" cmp "$merged$folder/Koravel.ini" "$work/Koravel.ini.before"
  same "the upgrade kept Koravel.ini's owner and mode" "root koravel 640" "$(inside stat -c '%U %G %a' $folder/Koravel.ini)"
  expect "the upgrade kept Log.txt" cmp -n "$log_size" "$merged$folder/Log.txt" "$work/Log.txt.before"
  same "the upgrade kept Log.txt's owner and mode" "koravel koravel 640" "$(inside stat -c '%U %G %a' $folder/Log.txt)"
  due 1
  expect "the upgraded service runs a task" until_true 30 ran 1
  (($(stat -c %s "$merged$folder/Log.txt") > log_size)) || fail "the upgraded service wrote nothing after the old lines of Log.txt"
  echo "ok: the upgraded service writes on in Log.txt"
}

echo "== the package under systemd"
before=$(snapshot)
cp "$deb" "$merged/root/koravel.deb"
inside dpkg -i /root/koravel.deb >"$work/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.out")"
expect "the package enabled the service" inside systemctl is-enabled $unit
expect "the package started the service" until_true 30 is_active
expect "the journal says that Koravel.ini is missing" until_true 10 journal_has "There is no Koravel.ini in $folder/"
fresh_database
write_ini
inside systemctl restart $unit
exercise

echo "== failures mailed through Debian's exim4"
mail_started=$SECONDS
mail_failures
mail_seconds=$((SECONDS - mail_started))

# Not the package's: the administrator's own commands.
remove_commands() { inside rm -f $folder/alert $folder/alert.out $folder/mail-failure; }

echo "== purge"
remove_commands
inside dpkg --purge koravel >"$work/dpkg.out" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.out")"
expect "purge stopped the service" test "$(inside systemctl is-active $unit || true)" != active
unchanged "purge left nothing of the package" "$before" "$(snapshot)"

echo "== the unit koravel -install writes"
before=$(snapshot)
inside adduser --system --group --quiet --home /nonexistent --no-create-home koravel
inside install -d -o root -g koravel -m 1770 $folder
program=$repo/build/package-work/linux/koravel
[[ -x "$program" ]] || fail "no program $program for -install (scripts/package.sh --deb builds it)"
cp "$program" "$merged/root/koravel"
inside install -m 755 /root/koravel $folder/koravel
inside $folder/koravel -install >"$work/install.out" 2>&1 || fail "koravel -install: $(cat "$work/install.out")"
expect "-install enabled the service" inside systemctl is-enabled $unit
fresh_database
write_ini
inside systemctl start $unit
exercise
inside systemctl stop $unit
inside $folder/koravel -uninstall >"$work/install.out" 2>&1 || fail "koravel -uninstall: $(cat "$work/install.out")"
expect "-uninstall removed the unit" test ! -e "$merged/etc/systemd/system/$unit"
inside rm -rf $folder
inside deluser --system --quiet koravel >/dev/null 2>&1 || inside userdel koravel
inside sh -c 'getent group koravel >/dev/null && groupdel koravel || true'
unchanged "-uninstall left nothing in /etc/systemd" "$(grep '^/etc/systemd' <<<"$before")" "$(snapshot | grep '^/etc/systemd')"

# The upgrade comes last, so that the previous release has the longest time to
# build beside the parts before it.
before=$(snapshot)
upgrade_started=$SECONDS
previous_waited=0
if [[ -n "$previous_pid" ]]; then
  waiting=$SECONDS
  wait "$previous_pid" || fail "the previous release $previous did not build: $(tail -n 20 "$work/previous.log")"
  previous_pid=""
  previous_waited=$((SECONDS - waiting))
  previous_deb=$(ls "$work/previous/build/packages/"koravel_*.deb)
  previous_version=$(dpkg-deb -f "$previous_deb" Version)
  echo "== upgrade from the previous release, $previous_version ($previous)"
  cp "$previous_deb" "$merged/root/koravel-previous.deb"
  inside dpkg -i /root/koravel-previous.deb >"$work/dpkg.out" 2>&1 || fail "dpkg -i of $previous_version: $(cat "$work/dpkg.out")"
  fresh_database
  write_ini
  upgrade_to_package "the previous release $previous_version"
else
  echo "test-systemd: the upgrade starts from this package at a lower version, not from the previous release: $previous_missing"
  echo "== upgrade from the same package at a lower version"
  # Only the control member changes: the data stays byte for byte the package's.
  bump=$work/bump
  mkdir -p "$bump/control"
  (cd "$bump" && ar x "$deb")
  tar -xJf "$bump/control.tar.xz" -C "$bump/control"
  lower=$version~lower
  sed -i "s/^Version: .*/Version: $lower/" "$bump/control/control"
  tar -cJf "$bump/control.tar.xz" --owner=0 --group=0 -C "$bump/control" .
  (cd "$bump" && ar qcD "$merged/root/koravel-lower.deb" debian-binary control.tar.xz data.tar.xz)
  inside dpkg -i /root/koravel-lower.deb >"$work/dpkg.out" 2>&1 || fail "dpkg -i of $lower: $(cat "$work/dpkg.out")"
  fresh_database
  write_ini
  upgrade_to_package "the same package at $lower"
fi
upgrade_seconds=$((SECONDS - upgrade_started - previous_waited))

echo "== purge after the upgrade"
remove_commands
inside dpkg --purge koravel >"$work/dpkg.out" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.out")"
unchanged "purge after the upgrade left nothing of either package" "$before" "$(snapshot)"

previous_build=""
[[ ! -f "$work/previous.seconds" ]] || previous_build=", the previous release's .deb built in $(cat "$work/previous.seconds") s beside it"
echo "test-systemd: done in $((SECONDS - started)) s (mail $mail_seconds s, upgrade $upgrade_seconds s$previous_build," \
  "$previous_waited s of it waited for)"
