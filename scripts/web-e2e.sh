#!/usr/bin/env bash
# Runs the page's browser tests: Debian's Chromium (driven by playwright-core) against the
# browser host of the desktop application and the development server, both taken from
# DZ_BIN_DIR (default build/bin). The host needs a Secret Service, so the tests run inside a
# private keyring session. Screenshots go to build/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export DZ_BIN_DIR="$(cd "${DZ_BIN_DIR:-$root/build/bin}" && pwd)"

for program in quillmere-devserver dozerezad-odududa-webhost; do
  if [ ! -x "$DZ_BIN_DIR/$program" ]; then
    echo "web-e2e: $DZ_BIN_DIR/$program is missing; build it first" >&2
    exit 1
  fi
done

"$root/scripts/web.sh" install
cd "$root/web"
exec "$root/scripts/with-keyring.sh" npm run e2e
