#!/usr/bin/env bash
# Builds the packages an administrator installs, each from a build folder of
# its own, into build/packages/:
#
#   koravel_VERSION_ARCH.deb              for Debian 12, built with dpkg-deb and
#                                         checked with lintian (docs/packages.md)
#   koravel-VERSION-windows-x64.zip       koravel.exe, README.txt (the Windows
#                                         page), the pages of docs/ it links
#                                         to, Windows examples (docs/windows.md)
#
# VERSION is the program's version (cmake/KoravelVersion.cmake), as its -version prints
# it. Installs what it needs from Debian's packages.
#
#   scripts/package.sh [--deb] [-- CMAKE_SETTING...]
#     --deb             the .deb alone
#     CMAKE_SETTING     more settings for both builds, e.g.
#                       -DKORAVEL_FALLBACK_PASSWORD=...
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--deb] [-- CMAKE_SETTING...]" >&2; exit 2; }
zip_too=1
settings=()
while (($#)); do
  case "$1" in
    --deb) zip_too=0 ;;
    --) shift; settings=("$@"); break ;;
    *) usage ;;
  esac
  shift
done

source scripts/deps.sh
KORAVEL_PACKAGES+=("${KORAVEL_PACKAGE_PACKAGES[@]}")
((zip_too == 0)) || KORAVEL_PACKAGES+=(g++-mingw-w64-x86-64-posix)
koravel_install_missing

out=build/packages
work=build/package-work
mkdir -p "$out"
# File times in both packages are those of the last commit, so that the same
# sources give the same packages.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
maintainer=${KORAVEL_MAINTAINER:-Koravel developers <koravel@users.noreply.invalid>}

# A new cache each time, so that no setting of an earlier run stays; the
# objects whose inputs did not change are kept (cmake --fresh would drop them).
configure() {
  rm -f "$1/CMakeCache.txt"
  cmake -S . -B "$@" -DKORAVEL_TESTS=OFF -DKORAVEL_BENCH=OFF "${settings[@]}" >/dev/null
}

# A page of docs/ as text, without its line of links to the other pages; with
# a TITLE, only its section headed "## TITLE", up to the next heading.
doc_text() {
  local file=$1 title=${2:-} text
  if [[ -z "$title" ]]; then
    text=$(grep -v '^\[README\](../README.md) · ' "$file")
  else
    text=$(awk -v title="## $title" '$0 == title { on = 1; print; next } on && /^#/ { exit } on' "$file")
  fi
  [[ -n "$text" ]] || { echo "package.sh: nothing to take from $file ${title:+(\"## $title\")}" >&2; return 1; }
  printf '%s\n\n' "$text"
}

echo "== Linux program"
linux=$work/linux
# Debian's own build flags (hardening included) and nothing of CMake's build
# types, as Debian's CMake packages are built.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
configure "$linux" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build "$linux" --target koravel koravel-unit -j "$(nproc)"
version=$("$linux/koravel" -version | awk '{ print $2 }')
[[ "$version" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] || { echo "package.sh: no usable version: '$version'" >&2; exit 1; }
arch=$(dpkg --print-architecture)

echo "== koravel_${version}_$arch.deb"
root=$work/deb
rm -rf "$root"
doc=$root/usr/share/doc/koravel
install -d "$root/DEBIAN" "$root/opt/koravel" "$root/lib/systemd/system" "$root/etc/logrotate.d" "$doc/examples"
# Debian strips this way (dh_strip); the tree keeps the unstripped program.
strip --remove-section=.comment --remove-section=.note -o "$root/opt/koravel/koravel" "$linux/koravel"
chmod 755 "$root/opt/koravel/koravel"
# The unit koravel -install would write for the program in /opt/koravel on
# Debian 12 with its Firebird server installed: one text for both.
"$linux/koravel-unit" /opt/koravel/koravel firebird3.0.service >"$root/lib/systemd/system/FirebirdVexoScheduler.service"
chmod 644 "$root/lib/systemd/system/FirebirdVexoScheduler.service"
install -m 644 packaging/deb/logrotate "$root/etc/logrotate.d/koravel"
echo /etc/logrotate.d/koravel >"$root/DEBIAN/conffiles"
install -m 644 packaging/examples/Koravel.ini packaging/examples/tasks.sql packaging/examples/koravel-rules.yml \
  "$doc/examples/"
install -m 644 packaging/deb/copyright "$doc/"
gzip -9n <README.md >"$doc/README.md.gz"
if compgen -G "docs/*.md" >/dev/null; then
  install -d "$doc/docs"
  for page in docs/*.md; do gzip -9n <"$page" >"$doc/docs/$(basename "$page").gz"; done
fi
# The releases' changelog. A build that is none of them gets an entry of its
# own on top, dated after the newest release (lintian wants each entry newer
# than the one below it).
released=$(dpkg-parsechangelog -l packaging/changelog -S Version)
head=$(git rev-parse -q --verify HEAD 2>/dev/null || true)
tagged=$(git rev-parse -q --verify "refs/tags/v$version^{commit}" 2>/dev/null || true)
if [[ "$version" != "$released" && -n "$head" && "$tagged" == "$head" ]]; then
  echo "package.sh: the release $version has no entry at the top of packaging/changelog (it has $released)" >&2
  exit 1
fi
{
  if [[ "$version" != "$released" ]]; then
    if [[ -n "$head" ]]; then
      commit=${head:0:7}
      [[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]] || commit+=", with changes not committed"
      from="commit $commit"
    else
      from="a tree without its git history"
    fi
    newest=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
    dated=$((SOURCE_DATE_EPOCH > newest ? SOURCE_DATE_EPOCH : newest + 1))
    printf 'koravel (%s) UNRELEASED; urgency=medium\n\n  * Not a release: built from %s.\n\n -- %s  %s\n\n' \
      "$version" "$from" "$maintainer" "$(date -u -d "@$dated" -R)"
  fi
  cat packaging/changelog
} | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc"/*.gz "$doc"/docs/*.gz 2>/dev/null || true
install -m 755 packaging/deb/preinst packaging/deb/postinst packaging/deb/prerm packaging/deb/postrm \
  "$root/DEBIAN/"

# The libraries the program links against, as Debian names their packages.
# dpkg-shlibdeps wants a source package around it.
shlib_src=$work/shlibdeps
rm -rf "$shlib_src"
mkdir -p "$shlib_src/debian"
printf 'Source: koravel\n\nPackage: koravel\nArchitecture: any\n' >"$shlib_src/debian/control"
shlibs=$(cd "$shlib_src" && dpkg-shlibdeps -O -e"$OLDPWD/$root/opt/koravel/koravel" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n "$shlibs" ]] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

# libfbclient2 is loaded at run time, so no tool finds it: the tests run
# against its 3.0 client, Debian 12's; so is tzdata, whose compiled zones a
# task with a TSK_ZONE is read in. logrotate is only recommended: without
# it the recipe in /etc/logrotate.d does nothing, and Log.txt just grows.
cat >"$root/DEBIAN/control" <<CONTROL
Package: koravel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
Depends: $shlibs, adduser, libfbclient2 (>= 3.0), tzdata
Recommends: logrotate
Section: database
Priority: optional
Description: scheduler daemon running SQL kept in Firebird databases
 Koravel runs the SQL statements kept in a tasks table of each configured
 Firebird database once a day, each at its own time of day, records "OK" or
 the failure text in the task's row and writes every task and failure to a
 log file.
 .
 It runs as the systemd service FirebirdVexoScheduler under the system
 account koravel, from /opt/koravel, where its Koravel.ini and Log.txt live.
CONTROL
# Conffiles have their sums in the status file, as dh_md5sums leaves them out.
(cd "$root" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
deb=$out/koravel_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

# /opt is the system's, but no Debian package ships it, so the package that
# names it is its only owner, and dpkg removes it with the package whenever it
# is left empty: on remove, and at the end of a purge, after the maintainer
# scripts could make it again. The data therefore lists ./opt/koravel/ and not
# ./opt/, which the preinst makes where it is missing; dpkg does not make a
# folder it is not given.
repack=$work/repack
rm -rf "$repack"
mkdir -p "$repack"
(
  cd "$repack"
  ar x "$OLDPWD/$deb"
  [[ "$(ar t "$OLDPWD/$deb" | xargs)" == "debian-binary control.tar.xz data.tar.xz" ]] ||
    { echo "package.sh: dpkg-deb built other members: $(ar t "$OLDPWD/$deb" | xargs)" >&2; exit 1; }
  xz -d data.tar.xz
  tar --delete --no-recursion -f data.tar ./opt/
  xz -6 data.tar
  rm "$OLDPWD/$deb"
  ar qcD "$OLDPWD/$deb" debian-binary control.tar.xz data.tar.xz
)
if dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -qx './opt/'; then
  echo "package.sh: $deb still names ./opt/" >&2
  exit 1
fi

# The two tags lintian still gives, both wanted. dir-or-file-in-opt: the
# program must find Koravel.ini and Log.txt beside itself, in a folder its
# account may write: /opt, as the filesystem standard has it for add-on
# software (Debian's own packages may not use it; this is none of them).
# missing-intermediate-directory opt/: left out on purpose, see above.
lintian --fail-on error,warning --suppress-tags dir-or-file-in-opt,missing-intermediate-directory "$deb"
echo "$deb"

((zip_too)) || exit 0

echo "== Windows program"
windows=$work/windows
configure "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build "$windows" --target koravel -j "$(nproc)"
# Both builds took the version from the same CMakeLists.txt; the header each
# printed it from says so.
if ! cmp -s "$linux/generated/KoravelVersion.h" "$windows/generated/KoravelVersion.h"; then
  echo "package.sh: the Windows build has another version than $version" >&2
  exit 1
fi

name=koravel-$version-windows-x64
echo "== $name.zip"
stage=$work/zip
rm -rf "$stage"
mkdir -p "$stage/$name/docs"
x86_64-w64-mingw32-strip -o "$stage/$name/koravel.exe" "$windows/koravel.exe"
# Windows has no IANA zones of its own: the compiled zones of Debian's tzdata
# go beside koravel.exe, links made copies, without the leap-second and POSIX
# copies and the files that hold no zone.
cp -rL /usr/share/zoneinfo "$stage/$name/zoneinfo"
rm -rf "$stage/$name/zoneinfo/right" "$stage/$name/zoneinfo/posix" "$stage/$name/zoneinfo/posixrules" \
  "$stage/$name/zoneinfo/localtime"
find "$stage/$name/zoneinfo" -type f ! -exec sh -c '[ "$(head -c 4 "$1")" = TZif ]' _ {} \; -delete
chmod -R u=rwX,go=rX "$stage/$name/zoneinfo"

# Text files with CR LF line ends, which every Windows editor shows as lines.
crlf() { sed 's/$/\r/'; }

# The zip's own copy of a page of docs/: without its line of links, and with
# each link that leaves docs/ (the repository's README.md, bench/) made plain
# text naming the file in Koravel's sources, since the zip does not carry them.
zip_page() {
  grep -v '^\[README\](../README.md) · ' "$1" |
    sed -E 's/\[([^]]*)\]\(\.\.\/([^)#]*)(#[^)]*)?\)/\1 (\2 in Koravel'"'"'s sources)/g'
}

# A copy of an example with its Linux lines in Windows' words: each OLD line
# must stand in the example exactly once, so that a changed example stops the
# build here instead of shipping Linux words. Usage: windows_example SOURCE
# TARGET OLD NEW [OLD NEW]...; NEW may hold line breaks.
windows_example() {
  local source=$1 target=$2 text
  shift 2
  text=$(cat "$source")
  while (($#)); do
    if [[ "$(grep -cxF -- "$1" <<<"$text")" != 1 ]]; then
      echo "package.sh: $source no longer has the line \"$1\" once: change its Windows wording in package.sh" >&2
      return 1
    fi
    text=$(OLD=$1 NEW=$2 awk '$0 == ENVIRON["OLD"] { print ENVIRON["NEW"]; next } { print }' <<<"$text")
    shift 2
  done
  crlf <<<"$text" >"$target"
}

# README.txt: the Windows page, its links aimed at the pages under docs\, and
# the table of every page from the README.
{
  printf 'Koravel %s for Windows\n\n' "$version"
  zip_page docs/windows.md | sed -E 's/\]\(([a-z]+\.md)/](docs\/\1/g'
  printf '\n'
  doc_text README.md "Documentation"
} | crlf >"$stage/$name/README.txt"
for page in docs/*.md; do
  zip_page "$page" | crlf >"$stage/$name/docs/$(basename "$page")"
done
windows_example packaging/examples/Koravel.ini "$stage/$name/Koravel-example.ini" \
  '; serves, in the folder of the program (/opt/koravel/Koravel.ini; on Windows' \
  '; serves, beside koravel.exe (C:\Program Files\Koravel\Koravel.ini). It is read' \
  '; beside koravel.exe). It is read once, when the service starts: after a change' \
  '; once, when the service starts: after a change run "koravel.exe -check", then' \
  '; run "koravel -check", then restart the service.' \
  '; restart the service: sc stop FirebirdVexoScheduler, sc start FirebirdVexoScheduler.' \
  '; It holds passwords in the clear: keep it readable by the service'"'"'s account' \
  '; It holds passwords in the clear: let only the administrators and the service'"'"'s' \
  '; only (the .deb'"'"'s account koravel: chown root:koravel, chmod 640).' \
  '; account (LocalSystem) read it: docs\windows.md gives the icacls line.' \
  'Database=dbserver:/data/accounts.fdb' \
  'Database=dbserver:C:\Data\accounts.fdb' \
  '; variables, never on its command line. docs/configuration.md gives the' \
  '; variables, never on its command line. docs\windows.md gives the' \
  '; script mail-failure, which mails through the mail server on 127.0.0.1:25.' \
  '; script mail-failure.ps1, which mails through the mail server on 127.0.0.1:25.' \
  ';OnFailure=/opt/koravel/mail-failure ops@example.com' \
  ';OnFailure=powershell.exe -NoProfile -ExecutionPolicy Bypass -File "C:\Program Files\Koravel\mail-failure.ps1" ops@example.com' \
  '; be able to write its folder, and the unit must let it: see docs/operations.md.' \
  '; be able to write its folder: see docs\operations.md.' \
  ';MetricsFile=/var/lib/prometheus/node-exporter/koravel.prom' \
  ';MetricsFile=C:\Program Files\windows_exporter\textfile_inputs\koravel.prom'
windows_example packaging/examples/tasks.sql "$stage/$name/tasks.sql" \
  '-- or as the section'"'"'s TasksTableName says), in a dialect 3 database. isql-fb' \
  '-- or as the section'"'"'s TasksTableName says), in a dialect 3 database. isql' \
  $'--   read -rs -p \'SYSDBA password: \' ISC_PASSWORD && echo && export ISC_PASSWORD ISC_USER=SYSDBA' \
  $'--   (PowerShell) $env:ISC_USER = \'SYSDBA\'\n--   $env:ISC_PASSWORD = [Net.NetworkCredential]::new(\'\', (Read-Host -AsSecureString \'SYSDBA password\')).Password' \
  '--   isql-fb -bail -q dbserver:/data/accounts.fdb -i tasks.sql' \
  $'--   isql -bail -q dbserver:C:\\Data\\accounts.fdb -i tasks.sql\n-- (isql.exe is in the Firebird folder, such as C:\\Program Files\\Firebird\\Firebird_3_0).' \
  '--   unset ISC_PASSWORD ISC_USER' \
  '--   Remove-Item Env:ISC_PASSWORD, Env:ISC_USER'
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
zip_file=$PWD/$out/$name.zip
rm -f "$zip_file"
(cd "$stage" && find "$name" | LC_ALL=C sort | zip -X -q -@ "$zip_file")
echo "$out/$name.zip"
