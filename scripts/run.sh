#!/usr/bin/env bash
# Sets everything up and runs the product against the bundled development server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
if [ ! -x build/bin/quillmere-devserver ] || [ ! -x build/bin/dozerezad-odududa ]; then
  echo "run: the development server and the desktop application are not built yet." >&2
  exit 1
fi
