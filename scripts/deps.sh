#!/usr/bin/env bash
# Installs the Debian packages that the build and the run need, and (unless "run" is given) those
# of the tests, benchmarks, fuzzing and package checks too. Idempotent: it asks apt only for what
# is missing, without prompts.
#   scripts/deps.sh         everything (the test command)
#   scripts/deps.sh run     only what building and running the product need (scripts/run.sh)
set -euo pipefail

packages=(
  # build: the configure step looks for all of these (GoogleTest, gcr and XTest included)
  cmake ninja-build g++ pkg-config ccache
  libfmt-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libboost1.81-dev libboost-url1.81-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libgtest-dev libgmock-dev libgcr-3-dev libxtst-dev
  # run: a private keyring and session bus, a virtual display, the browser opener
  gnome-keyring dbus dbus-x11 libglib2.0-bin xvfb xauth xdg-utils
  # the page's pictographs (📥, 📋) in the window and in the browser tests' screenshots
  fonts-noto-color-emoji
)
if [ "${1:-}" != "run" ]; then
  packages+=(
    # tests and benchmarks
    clang-format libbenchmark-dev ripgrep hyperfine imagemagick python3 chromium
    # install and package checks, and the package script
    desktop-file-utils appstream appstream-util dpkg-dev lintian
    # fuzzing (libFuzzer)
    clang-19 libclang-rt-19-dev
  )
fi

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
