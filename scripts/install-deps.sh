#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Dovrin needs.
# Idempotent: does nothing (quietly) when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libicu-dev zlib1g-dev libbrotli-dev
  xdg-utils
  # the Debian package (cpack finds the libraries it needs with file and dpkg-shlibdeps) and
  # the check of the installed desktop entry
  file desktop-file-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool wmctrl hyperfine imagemagick x11-utils dbus python3-gi
  python3 curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
