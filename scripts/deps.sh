#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the run need. Idempotent: it asks
# apt only for what is missing, without prompts.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format ccache
  libfmt-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libboost1.81-dev libboost-url1.81-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev ripgrep hyperfine
  gnome-keyring libgcr-3-dev dbus dbus-x11 libglib2.0-bin xvfb xauth libxtst-dev imagemagick python3
  xdg-utils
  chromium
  # install and package checks, and the package script
  desktop-file-utils appstream appstream-util dpkg-dev lintian
  # fuzzing (libFuzzer)
  clang-19 libclang-rt-19-dev
  # the page's pictographs (📥, 📋) in the window and in the browser tests' screenshots
  fonts-noto-color-emoji
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
