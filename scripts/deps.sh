#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks. Source it, or
# run it. KORAVEL_PACKAGES is what building the program and running the demo
# need: the build tools, the Firebird client library and its headers, libsystemd,
# and the embedded engine with isql (no server, no unit of its own). The test
# and benchmark scripts add KORAVEL_TEST_PACKAGES before installing, the
# package script KORAVEL_PACKAGE_PACKAGES.
set -euo pipefail

KORAVEL_PACKAGES=(
  g++ cmake make pkg-config
  firebird-dev libfbclient2
  libsystemd-dev
  firebird3.0-server-core firebird3.0-utils
)

# GoogleTest; the Firebird server the tests start privately, and what the
# Firebird 4.0 and 5.0 trees need of the system (ICU, zlib, terminfo for isql;
# the zone database for the time zones the tests run in); faketime for the
# clock server; the Prometheus text-format parser the metrics file is read
# with; croniter, the crontab library the zoned due decisions are compared
# with; promtool (in prometheus) for the shipped alert rules; clang and its
# fuzzer runtime; systemd for systemd-analyze; a JSON parser (headers only)
# that reads -status -json back.
KORAVEL_TEST_PACKAGES=(
  libgtest-dev nlohmann-json3-dev
  firebird3.0-server
  libicu72 zlib1g libtinfo6 tzdata
  faketime
  python3-prometheus-client
  python3-croniter
  prometheus
  clang libclang-rt-14-dev
  systemd
)

# The Windows program: the MinGW-w64 cross compiler (POSIX threads), Wine to
# run it and its tests, and winegcc for the tests' bridge from gds32.dll to the
# Linux client library.
KORAVEL_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix
  wine
  wine64-tools
)

# The packages (scripts/package.sh): Debian's package tools and lintian, zip
# for the Windows program; unzip lists the zip, adduser makes the service's
# account when the test installs the .deb, and logrotate rotates its Log.txt;
# debootstrap and systemd-nspawn (systemd-container) make and boot the Debian
# root in which the .deb is tried under systemd; git gives a build between
# releases its version, and the previous release's tree to upgrade from;
# tzdata's compiled zones go into the Windows zip.
KORAVEL_PACKAGE_PACKAGES=(
  dpkg-dev lintian
  zip unzip tzdata
  adduser logrotate
  debootstrap systemd-container
  git
)

koravel_install_missing() {
  local missing=()
  for p in "${KORAVEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  koravel_install_missing
fi
