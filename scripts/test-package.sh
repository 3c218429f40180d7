#!/usr/bin/env bash
# Checks the version scheme of cmake/KoravelVersion.cmake on a git history of
# its own (untagged commits, a release tag, the next version) against dpkg's
# version order, and that the example Koravel.ini names every key. Builds the
# packages (scripts/package.sh) and tries them as an administrator would. The
# zip: its contents, its text files' CR LF line ends, the pages README.txt
# links to and theirs, the Windows wording of the examples, and koravel.exe
# -version under Wine. The .deb, installed on this machine and purged again:
# the files against the list in docs/packages.md, the account, the modes, the
# version and the changelog, the unit (systemd-analyze verify), koravel
# -install refusing to hide the package's unit, the service run as its unit
# runs it with no Koravel.ini, koravel -check as the account against a
# private Firebird server,
# an upgrade to a second build with a higher version, remove, a second
# installation, logrotate's copies of Log.txt, and a purge that leaves the
# machine as it was. Where systemd does not run, a stand-in systemctl records
# what the maintainer scripts ask of it on upgrade, remove and installation.
#
# Installing needs root, and a machine without a koravel of its own; where
# either is missing the .deb is built and checked with lintian only, and one
# line says why. Started without the private servers' variables, it runs
# itself through scripts/test.sh --with-servers.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [[ -z "${KORAVEL_TEST_FB_HOST:-}" ]]; then
  exec scripts/test.sh --with-servers "$repo/scripts/test-package.sh"
fi

started=$SECONDS
unit=FirebirdVexoScheduler.service
folder=/opt/koravel
tmp=$(mktemp -d /tmp/koravel-package.XXXXXX)
chmod 755 "$tmp"
made_run_systemd=0
service_pid=""

fail() {
  echo "test-package: FAILED: $*" >&2
  exit 1
}

# expect WHAT COMMAND...: the command must succeed; its output is not shown.
expect() {
  local what=$1
  shift
  "$@" >/dev/null || fail "$what"
  echo "ok: $what"
}

# same WHAT EXPECTED ACTUAL
same() {
  [[ "$2" == "$3" ]] || fail "$1"$'\n'"expected: $2"$'\n'"actual:   $3"
  echo "ok: $1"
}

installed() { dpkg-query -W -f='${Status}' koravel 2>/dev/null | grep -q "ok installed"; }
known() { dpkg-query -W -f='${Status}' koravel 2>/dev/null | grep -q -v not-installed; }

cleanup() {
  local rc=$?
  [[ -z "$service_pid" ]] || kill "$service_pid" 2>/dev/null || true
  if ((made_run_systemd)); then rmdir /run/systemd/system /run/systemd 2>/dev/null || true; fi
  if ((rc != 0)) && [[ -n "${install_allowed:-}" ]] && known; then
    dpkg --purge koravel >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

echo "== the version scheme"
# version_of DIR PROJECT_VERSION: KORAVEL_VERSION of a tree at DIR.
version_of() {
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(T VERSION %s LANGUAGES NONE)\ninclude(%s)\nmessage(STATUS "version=${KORAVEL_VERSION}")\n' \
    "$2" "$repo/cmake/KoravelVersion.cmake" >"$1/CMakeLists.txt"
  rm -rf "$tmp/version-build"
  cmake -S "$1" -B "$tmp/version-build" | sed -n 's/^-- version=//p'
}
commit_in() { git -C "$1" -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m "$2"; }
short_head() { git -C "$1" rev-parse --short=7 HEAD; }
history=$tmp/version-tree
mkdir -p "$history"
same "a tree without git history is the release of its project version" "1.1.0" "$(version_of "$history" 1.1.0)"
git -C "$history" init -q
commit_in "$history" one
first=$(version_of "$history" 1.1.0)
same "a commit that is no release is a development build" "1.1.0~dev.1.g$(short_head "$history")" "$first"
commit_in "$history" two
second=$(version_of "$history" 1.1.0)
git -C "$history" tag v1.1.0
release=$(version_of "$history" 1.1.0)
same "the commit tagged v1.1.0 is the release" "1.1.0" "$release"
commit_in "$history" three
next=$(version_of "$history" 1.2.0)
mkdir -p "$history/inner"
same "a tree inside another's checkout takes nothing of that history" "1.2.0" "$(version_of "$history/inner" 1.2.0)"
ordered=1.0.0
for later in "$first" "$second" "$release" "$next"; do
  dpkg --compare-versions "$ordered" lt "$later" || fail "dpkg orders $later before $ordered"
  ordered=$later
done
echo "ok: dpkg orders 1.0.0, two development builds, the release and the next version's build in that order"

echo "== the example Koravel.ini"
# Every key of the table in docs/configuration.md, set or commented out.
same "the example Koravel.ini names every key docs/configuration.md lists" \
  "$(awk '/^## Keys/ { on = 1 } on && /^\| `/ { split($0, a, "`"); print a[2] } on && /^### / { exit }' \
    docs/configuration.md | LC_ALL=C sort | xargs)" \
  "$(sed -n 's/^;\{0,1\}\([A-Za-z]*\)=.*/\1/p' packaging/examples/Koravel.ini | LC_ALL=C sort -u | xargs)"

echo "== packages"
step_started=$SECONDS
# Warnings fail the project's own builds (KORAVEL_WERROR), not a packager's.
scripts/package.sh -- -DKORAVEL_WERROR=ON
build_seconds=$((SECONDS - step_started))
version=$(sed -n 's/^#define KORAVEL_VERSION "\(.*\)"$/\1/p' build/package-work/linux/generated/KoravelVersion.h)
deb=build/packages/koravel_${version}_$(dpkg --print-architecture).deb
zip=build/packages/koravel-$version-windows-x64.zip
name=koravel-$version-windows-x64

echo "== the zip"
step_started=$SECONDS
pages=$(cd docs && for page in *.md; do printf ' %s' "$name/docs/$page"; done)
same "the zip holds the program, README.txt, the pages of docs/, the examples and the zones" \
  "$name/ $name/Koravel-example.ini $name/README.txt $name/docs/$pages $name/koravel.exe $name/tasks.sql $name/zoneinfo/" \
  "$(unzip -Z1 "$zip" | grep -v "^$name/zoneinfo/." | LC_ALL=C sort | xargs)"
unzip -q "$zip" -d "$tmp/zip"
for text in README.txt Koravel-example.ini tasks.sql docs/*.md; do
  expect "$text ends every line in CR LF" \
    test -z "$(grep -v $'\r$' "$tmp/zip/$name/$text" || true)"
done
expect "README.txt has the Windows page" grep -q "^# On Windows" "$tmp/zip/$name/README.txt"
# The zones beside koravel.exe: tzdata's compiled files, links made copies, nothing else.
zones=$tmp/zip/$name/zoneinfo
for zone in America/New_York Europe/Berlin US/Eastern Etc/UTC UTC; do
  expect "the zip's zoneinfo holds $zone as a compiled zone" test "$(head -c 4 "$zones/$zone")" = TZif
done
expect "the zip's zoneinfo holds no leap-second or POSIX copies" test ! -e "$zones/right" -a ! -e "$zones/posix"
same "every file of the zip's zoneinfo is a compiled zone" "" \
  "$(find "$zones" -type f ! -exec sh -c '[ "$(head -c 4 "$1")" = TZif ]' _ {} \; -print)"
# links FILE: the files a page of the zip links to, relative to the zip's
# folder, one a line: web addresses and links within the page left out.
links() {
  local from
  from=$(dirname "$1")
  grep -o '](\([^)]*\))' "$tmp/zip/$name/$1" | sed -e 's/^](//' -e 's/)$//' -e 's/#.*//' |
    grep -v -e '^$' -e '^[a-z]*://' | while read -r target; do
    if [[ "$from" == . ]]; then echo "$target"; else echo "$from/$target"; fi
  done | LC_ALL=C sort -u
}
linked=$(links README.txt)
[[ -n "$linked" ]] || fail "README.txt links to no page"
for page in $linked; do
  [[ -f "$tmp/zip/$name/$page" ]] || fail "README.txt links to $page, which the zip does not hold"
done
echo "ok: the pages README.txt links to are in the zip:" $linked
for page in $(cd "$tmp/zip/$name" && ls docs/*.md); do
  for target in $(links "$page"); do
    [[ -f "$tmp/zip/$name/$target" ]] || fail "$page links to $target, which the zip does not hold"
  done
done
echo "ok: the pages of docs/ link only to pages the zip holds"
example=$(tr -d '\r' <"$tmp/zip/$name/Koravel-example.ini")
expect "Koravel-example.ini names no Linux path" test -z "$(grep -e '/opt/' -e 'docs/' -e chmod <<<"$example" || true)"
expect "Koravel-example.ini has a Windows OnFailure example" grep -q '^;OnFailure=.*C:\\Program Files\\Koravel\\' <<<"$example"
expect "tasks.sql says isql, not Debian's isql-fb" test -z "$(grep isql-fb "$tmp/zip/$name/tasks.sql" || true)"
(
  export WINEPREFIX=$tmp/wine WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  same "koravel.exe -version under Wine" "koravel.exe $version"$'\r' \
    "$(wine "$tmp/zip/$name/koravel.exe" -version 2>/dev/null)"
  # Every Wine process ends before its prefix is removed.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
)
zip_seconds=$((SECONDS - step_started))

skip=""
if (($(id -u) != 0)); then
  skip="only root may install it"
elif [[ -d /run/systemd/system ]]; then
  skip="systemd runs here, and installing would start the real service"
elif known || [[ -e $folder || -e /etc/systemd/system/$unit ]] || getent passwd koravel >/dev/null; then
  skip="this machine has a koravel of its own (package, $folder, unit or account), which the test leaves alone"
fi
if [[ -n "$skip" ]]; then
  echo "test-package: skipped installing the .deb: $skip"
  echo "test-package: done in $((SECONDS - started)) s (packages $build_seconds s, zip $zip_seconds s)"
  exit 0
fi
install_allowed=1

expect "the .deb depends on tzdata, whose zones the tasks with a TSK_ZONE are read in" \
  grep -qw tzdata <<<"$(dpkg-deb -f "$deb" Depends)"

# What the package may touch, to compare after the purge: file names, the
# account files' contents, the statoverrides.
snapshot() {
  find /etc /opt /lib/systemd /usr/lib/systemd /usr/share/doc /var/lib/systemd -xdev 2>/dev/null |
    grep -v -e '^/etc/[a-z]*-$' -e '^/etc/ld.so.cache$' | LC_ALL=C sort
  md5sum /etc/passwd /etc/group /etc/shadow /etc/gshadow
  dpkg-statoverride --list | LC_ALL=C sort
}

# A stand-in systemctl first on PATH, with /run/systemd/system made for the
# maintainer scripts to find: it records each call and answers as a manager
# would for a unit that is not running. Enabling and what is enabled are left
# to the real systemctl, which works in the unit files themselves.
fake_systemctl=$tmp/bin/systemctl
calls=$tmp/systemctl-calls
mkdir -p "$tmp/bin"
cat >"$fake_systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$calls"
case " \$* " in
  *" --root="*) exec /bin/systemctl "\$@" ;;
  *" is-enabled "*) exec /bin/systemctl --root=/ "\$@" ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
EOF
chmod 755 "$fake_systemctl"
with_systemd() {
  : >"$calls"
  if [[ ! -d /run/systemd/system ]]; then
    made_run_systemd=1
    mkdir -p /run/systemd/system
  fi
  PATH="$tmp/bin:$PATH" "$@" 2>&1 | tee "$tmp/dpkg.out"
  rmdir /run/systemd/system /run/systemd 2>/dev/null || true
  made_run_systemd=0
}
# asked ACTION: the maintainer scripts asked for "systemctl ACTION" of the unit,
# or a policy-rc.d of this machine (as containers have) refused it for them.
asked() {
  grep -q -E -- "(^| )$1 $unit" "$calls" || grep -q -E "not running '$1 $unit'" "$tmp/dpkg.out"
}

mode_of() { stat -c '%U %G %a' "$1"; }
wants=/etc/systemd/system/multi-user.target.wants/$unit

before=$(snapshot)
install_started=$SECONDS

echo "== a unit written by koravel -install stops the first installation"
printf '[Service]\nExecStart="/srv/koravel/koravel"\n' >/etc/systemd/system/$unit
if dpkg -i "$deb" >"$tmp/refused" 2>&1; then fail "the package installed over a unit of koravel -install"; fi
rm /etc/systemd/system/$unit
expect "the refusal names the way out" grep -q '"/srv/koravel/koravel" -uninstall' "$tmp/refused"
dpkg --purge koravel >/dev/null 2>&1
expect "nothing was installed" test ! -e $folder

echo "== install"
dpkg -i "$deb"
expect "the package is installed" installed
documented=$(awk '/^## What the package installs/ { on = 1 } on && /^```/ { if (block) exit; block = 1; next } block { print $1 }' \
  docs/packages.md)
[[ -n "$documented" ]] || fail "docs/packages.md lists no files"
files=$(dpkg -L koravel | while read -r path; do [[ -d "$path" ]] || echo "$path"; done | LC_ALL=C sort)
matched=""
for path in $files; do
  hit=""
  for pattern in $documented; do
    # shellcheck disable=SC2053
    if [[ "$path" == $pattern ]]; then hit=$pattern; fi
  done
  [[ -n "$hit" ]] || fail "dpkg -L lists $path, which docs/packages.md does not"
  matched+=" $hit"
done
for pattern in $documented; do
  [[ " $matched " == *" $pattern "* ]] || fail "docs/packages.md lists $pattern, which dpkg -L does not"
done
echo "ok: dpkg -L lists what docs/packages.md says"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd koravel)
expect "koravel is a system account without a login" test "$uid" -lt 1000 -a "$shell" = /usr/sbin/nologin -a "$home" = /nonexistent
same "the program's folder: root's, writable by the account's group, sticky" "root koravel 1770" "$(mode_of $folder)"
same "the program: root's" "root root 755" "$(mode_of $folder/koravel)"
same "the program prints the package's version" "koravel $version" "$($folder/koravel -version)"
# A release's changelog is packaging/changelog; any other build's has one
# entry more on top, its own.
entries() { dpkg-parsechangelog -l "$1" --all --format rfc822 | sed -n 's/^Version: //p' | xargs; }
releases=$(entries packaging/changelog)
packaged=$(zcat /usr/share/doc/koravel/changelog.gz | entries -)
if [[ "$version" == "${releases%% *}" ]]; then
  same "the release's changelog is packaging/changelog" "$releases" "$packaged"
else
  same "the changelog has the build's entry above the releases'" "$version $releases" "$packaged"
fi
expect "the unit is enabled" test "$(readlink $wants)" = /lib/systemd/system/$unit
# dpkg removes the folders of a package that it leaves empty, /opt among them
# when the package named it, even on a machine that had an empty /opt before.
expect "the package does not name /opt, which is the system's" test "$(dpkg-query -S /opt 2>/dev/null)" = ""
analyzed=$(systemd-analyze verify --man=no /lib/systemd/system/$unit 2>&1) || fail "systemd-analyze verify: $analyzed"
same "systemd-analyze verify finds nothing to say about the unit" "" "$analyzed"

if $folder/koravel -install >"$tmp/install.out" 2>&1; then fail "koravel -install wrote a unit beside the package's"; fi
expect "koravel -install leaves the package's unit alone" test ! -e /etc/systemd/system/$unit
expect "koravel -install says that a package installed the service" \
  grep -q "a package installed the service already, as /lib/systemd/system/$unit" "$tmp/install.out"

echo "== the service, run as its unit runs it, with no Koravel.ini"
run_as=$(sed -n 's/^User=//p' /lib/systemd/system/$unit)
run_group=$(sed -n 's/^Group=//p' /lib/systemd/system/$unit)
run_umask=$(sed -n 's/^UMask=//p' /lib/systemd/system/$unit)
run_program=$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' /lib/systemd/system/$unit)
(umask "$run_umask" && exec setpriv --reuid="$run_as" --regid="$run_group" --init-groups --no-new-privs \
  "$run_program") 2>"$tmp/journal" &
service_pid=$!
for _ in $(seq 100); do grep -q "Service running" "$tmp/journal" && break; sleep 0.1; done
kill -TERM "$service_pid"
wait "$service_pid" || fail "the service did not end with status 0: $(cat "$tmp/journal")"
service_pid=""
same "the journal says that Koravel.ini is missing" \
  "There is no Koravel.ini in $folder/: the service starts with no databases until one is written there." \
  "$(head -n 1 "$tmp/journal")"
same "Log.txt belongs to the account, readable by its group only" "koravel koravel 640" "$(mode_of $folder/Log.txt)"
expect "Log.txt has the start and the stop" grep -q "Service stop" $folder/Log.txt

echo "== Koravel.ini from the example, koravel -check as the account"
database=$KORAVEL_TEST_FB_HOST:$KORAVEL_TEST_FB_DATA/package-$$.fdb
isql-fb -q -user SYSDBA -password "$KORAVEL_TEST_FB_PASSWORD" <<<"create database '$database';" ||
  fail "the test database could not be made"
isql-fb -q -user SYSDBA -password "$KORAVEL_TEST_FB_PASSWORD" "$database" \
  -i /usr/share/doc/koravel/examples/tasks.sql || fail "tasks.sql of the examples did not run"
sed -e "s|^Database=.*|Database=$database|" -e "s|^USERNAME=.*|USERNAME=SYSDBA|" \
  -e "s|^PASSWORD=.*|PASSWORD=$KORAVEL_TEST_FB_PASSWORD|" \
  /usr/share/doc/koravel/examples/Koravel.ini >"$tmp/Koravel.ini"
install -m 640 -o root -g koravel "$tmp/Koravel.ini" $folder/Koravel.ini
setpriv --reuid=koravel --regid=koravel --init-groups $folder/koravel -check >"$tmp/check" 2>&1 ||
  fail "koravel -check as the account: $(cat "$tmp/check")"
expect "koravel -check as the account finds the example's section usable" grep -q "Every section is usable (1)" "$tmp/check"
if setpriv --reuid=nobody --regid=nogroup --clear-groups cat $folder/Koravel.ini >/dev/null 2>&1; then
  fail "another account can read Koravel.ini"
fi
echo "ok: another account cannot read Koravel.ini"
if command -v promtool >/dev/null; then
  promtool check rules /usr/share/doc/koravel/examples/koravel-rules.yml >"$tmp/rules" 2>&1 ||
    fail "promtool refuses the alert rules of the examples: $(cat "$tmp/rules")"
  echo "ok: the alert rules of the examples pass promtool check rules"
else
  expect "the alert rules are among the examples" test -s /usr/share/doc/koravel/examples/koravel-rules.yml
fi
cp -p $folder/Koravel.ini "$tmp/Koravel.ini.before"
cp $folder/Log.txt "$tmp/Log.txt.before"

echo "== upgrade to a second build with a higher version"
printf 'set(PROJECT_VERSION "${PROJECT_VERSION}.1")\n' >"$tmp/higher.cmake"
step_started=$SECONDS
scripts/package.sh --deb -- -DKORAVEL_WERROR=ON "-DCMAKE_PROJECT_Koravel_INCLUDE=$tmp/higher.cmake" >"$tmp/upgrade-build.log" 2>&1 ||
  fail "the second build: $(tail -n 20 "$tmp/upgrade-build.log")"
upgrade_build_seconds=$((SECONDS - step_started))
higher_version=$(sed -n 's/^#define KORAVEL_VERSION "\(.*\)"$/\1/p' build/package-work/linux/generated/KoravelVersion.h)
dpkg --compare-versions "$higher_version" gt "$version" ||
  fail "the second build's version $higher_version does not sort above $version"
higher=build/packages/koravel_${higher_version}_$(dpkg --print-architecture).deb
mv "$higher" "$tmp/"
higher=$tmp/$(basename "$higher")
with_systemd dpkg -i "$higher"
same "the upgrade installed the higher version" "koravel $higher_version" "$($folder/koravel -version)"
expect "the upgrade restarted the service" asked restart
expect "the upgrade kept Koravel.ini" cmp $folder/Koravel.ini "$tmp/Koravel.ini.before"
same "the upgrade kept Koravel.ini's owner and mode" "root koravel 640" "$(mode_of $folder/Koravel.ini)"
expect "the upgrade kept Log.txt" cmp $folder/Log.txt "$tmp/Log.txt.before"
expect "the service is still enabled" test -L $wants

echo "== remove"
with_systemd dpkg -r koravel
expect "remove stopped the service" asked stop
expect "remove disabled the service" test ! -e $wants -a ! -L $wants
expect "remove took the program and the unit" test ! -e $folder/koravel -a ! -e /lib/systemd/system/$unit
expect "remove kept Koravel.ini" cmp $folder/Koravel.ini "$tmp/Koravel.ini.before"
expect "remove kept Log.txt" test -s $folder/Log.txt
expect "remove kept the logrotate file, for the Log.txt it kept" test -s /etc/logrotate.d/koravel
expect "remove kept the account" getent passwd koravel

echo "== install again"
with_systemd dpkg -i "$deb"
expect "installing again enabled the service" test -L $wants
expect "installing again started the service" asked '(re)?start'
expect "installing again kept Koravel.ini" cmp $folder/Koravel.ini "$tmp/Koravel.ini.before"

echo "== logrotate with the package's file, twice"
expect "/etc/logrotate.d/koravel is a conffile" \
  grep -q '^ /etc/logrotate.d/koravel ' <(dpkg-query -W -f='${Conffiles}\n' koravel)
for _ in 1 2; do
  setpriv --reuid=koravel --regid=koravel --init-groups sh -c "umask 027; echo 'a line' >>$folder/Log.txt"
  logrotate -f -s "$tmp/logrotate.state" /etc/logrotate.d/koravel 2>"$tmp/logrotate.out" ||
    fail "logrotate: $(cat "$tmp/logrotate.out")"
done
setpriv --reuid=koravel --regid=koravel --init-groups sh -c "umask 027; echo 'a line' >>$folder/Log.txt"
same "logrotate keeps the rotated files as the account's" "koravel koravel 640 koravel koravel 640" \
  "$(mode_of $folder/Log.txt.1) $(mode_of $folder/Log.txt.2.gz)"

echo "== purge"
dpkg --purge koravel
same "purge left nothing of the package" "$before" "$(snapshot)"
expect "purge removed the logrotate file" test ! -e /etc/logrotate.d/koravel
expect "purge removed the account" test -z "$(getent passwd koravel)"
install_seconds=$((SECONDS - install_started - upgrade_build_seconds))

echo "test-package: done in $((SECONDS - started)) s (packages $build_seconds s, zip $zip_seconds s," \
  "second build $upgrade_build_seconds s, install to purge $install_seconds s)"
