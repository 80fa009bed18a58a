#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Usage: scripts/install-deps.sh [build|test]
set -euo pipefail
mode=${1:-build}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

build_pkgs=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libssl-dev libzip-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsecret-1-dev
  fonts-wqy-microhei python3 xvfb xauth dbus dbus-x11
)
test_pkgs=(
  libgtest-dev libgmock-dev clang-19 libclang-rt-19-dev curl
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools python3
  python3-gi gir1.2-glib-2.0 trayer
)
pkgs=("${build_pkgs[@]}")
if [ "$mode" = test ]; then pkgs+=("${test_pkgs[@]}"); fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then pkgs+=(nodejs npm); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
