#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo
# need and this machine lacks. Source it, or run it.
set -euo pipefail

KORAVEL_PACKAGES=(
  g++ cmake make pkg-config
  libgtest-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  libsystemd-dev
  faketime
  clang libclang-rt-14-dev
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
