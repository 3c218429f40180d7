#!/usr/bin/env bash
# Checks the systemd unit of the service, as the package ships it and as
# koravel -install writes it: that the two are one text, that
# docs/operations.md lists it as it is, that systemd-analyze security
# --offline=yes rates each at most 2.0, and that -install refuses a folder the
# service's account owns.
#
#   scripts/test-unit.sh [BUILD]     BUILD holds the built koravel and
#                                    koravel-unit (default build/)
#
# The package's unit is what scripts/package.sh writes with koravel-unit.
# -install's is written by the built program itself, in a mount namespace of
# its own where /opt/koravel, the unit folders and the account koravel are
# made for the run, so the machine is left as it was; that needs root, and
# without it one line says so and the scores are taken of koravel-unit's text.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
max_exposure=2.0
unit=FirebirdVexoScheduler.service
for program in koravel koravel-unit; do
  [[ -x "$build/$program" ]] || { echo "test-unit: FAILED: no $build/$program; build first" >&2; exit 1; }
done
command -v systemd-analyze >/dev/null || { echo "test-unit: FAILED: systemd-analyze is missing (package systemd)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/koravel-unit.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

fail() {
  echo "test-unit: FAILED: $*" >&2
  exit 1
}

# exposure FILE: the overall exposure systemd-analyze gives the unit FILE.
exposure() {
  local report
  report=$(systemd-analyze security --offline=yes --no-pager "$1" 2>&1) || fail "systemd-analyze security $1: $report"
  sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report"
}

# check_score WHAT FILE
check_score() {
  local score
  score=$(exposure "$2")
  [[ -n "$score" ]] || fail "no exposure level for $1"
  awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }' ||
    fail "$1: exposure $score, more than $max_exposure: $(systemd-analyze security --offline=yes --no-pager "$2" | grep '✗')"
  echo "ok: $1: exposure $score (at most $max_exposure)"
}

mkdir -p "$tmp/package" "$tmp/install"
"$build/koravel-unit" /opt/koravel/koravel firebird3.0.service >"$tmp/package/$unit"
check_score "the package's unit" "$tmp/package/$unit"
# docs/operations.md lists the unit after "the unit reads:".
awk '/the unit reads:$/ { on = 1; next } on && /^```/ { if (block) exit; block = 1; next } block' \
  docs/operations.md >"$tmp/documented"
diff -u "$tmp/documented" "$tmp/package/$unit" >"$tmp/diff" ||
  fail "docs/operations.md lists another unit than the package's:"$'\n'"$(cat "$tmp/diff")"
echo "ok: docs/operations.md lists the package's unit as it is"

if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
  echo "test-unit: skipped -install's own unit: writing it in a mount namespace of its own needs root and a machine that gives one"
  "$build/koravel-unit" /srv/koravel/koravel >"$tmp/install/$unit"
  check_score "the unit koravel-unit gives for a program in /srv/koravel" "$tmp/install/$unit"
  exit 0
fi

# Inside the namespace: /opt, the unit folders, /etc/passwd and /etc/group
# are the run's own; a stand-in systemctl records the enable.
cp "$build/koravel" "$tmp/koravel"
cat >"$tmp/inside.sh" <<'INSIDE'
set -euo pipefail
tmp=$1
unit=FirebirdVexoScheduler.service
mount --make-rprivate /
for folder in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
  [[ -d "$folder" ]] && mount -t tmpfs -o mode=755 tmpfs "$(realpath "$folder")"
done
printf '[Service]\nExecStart=/usr/sbin/firebird\n' >/etc/systemd/system/firebird3.0.service
mount -t tmpfs -o mode=755 tmpfs /opt
cp /etc/passwd "$tmp/passwd" && cp /etc/group "$tmp/group"
grep -q '^koravel:' "$tmp/passwd" || echo 'koravel:x:64999:64999::/nonexistent:/usr/sbin/nologin' >>"$tmp/passwd"
grep -q '^koravel:' "$tmp/group" || echo 'koravel:x:64999:' >>"$tmp/group"
mount --bind "$tmp/passwd" /etc/passwd
mount --bind "$tmp/group" /etc/group
mkdir -p "$tmp/bin"
printf '#!/bin/sh\necho "$@" >>"%s/systemctl.calls"\n' "$tmp" >"$tmp/bin/systemctl"
chmod 755 "$tmp/bin/systemctl"
export PATH="$tmp/bin:$PATH"

# The layout of an earlier from-source recipe: the folder the account's.
install -d -o koravel -g koravel -m 750 /opt/koravel
install -m 755 "$tmp/koravel" /opt/koravel/koravel
if /opt/koravel/koravel -install >"$tmp/refused.out" 2>&1; then
  echo "-install took a folder the account owns" >&2
  exit 1
fi
grep -q 'could replace the program in /opt/koravel: .*sudo chown root:koravel /opt/koravel && sudo chmod 1770 /opt/koravel' \
  "$tmp/refused.out" || { echo "-install refused without the fix: $(cat "$tmp/refused.out")" >&2; exit 1; }
[[ ! -e /etc/systemd/system/$unit ]] || { echo "-install wrote a unit while refusing" >&2; exit 1; }

# The layout the package makes, and the documentation gives.
chown root:koravel /opt/koravel
chmod 1770 /opt/koravel
/opt/koravel/koravel -install -silent 2>/dev/null
cp /etc/systemd/system/$unit "$tmp/install/$unit"
INSIDE
unshare --mount bash "$tmp/inside.sh" "$tmp" || fail "koravel -install in its own namespace"
echo "ok: -install refuses a folder the account owns, and says how to mend it"
[[ "$(cat "$tmp/systemctl.calls")" == "--root=/ enable $unit" || "$(cat "$tmp/systemctl.calls")" == "enable $unit" ]] ||
  fail "-install asked systemctl for: $(cat "$tmp/systemctl.calls")"
diff -u "$tmp/package/$unit" "$tmp/install/$unit" >"$tmp/diff" ||
  fail "the package's unit and the one -install writes differ:"$'\n'"$(cat "$tmp/diff")"
echo "ok: the package's unit is the one koravel -install writes for /opt/koravel"
check_score "the unit koravel -install writes" "$tmp/install/$unit"
