#!/usr/bin/env bash
# Builds the page and runs its logic tests:
#   scripts/web.sh            install (when needed) and build web/dist
#   scripts/web.sh test       install (when needed) and run the Vitest tests
#   scripts/web.sh install    install only
# Dependencies come from the registry npm is configured with, exactly as package-lock.json
# records them; `npm ci` runs only when node_modules is missing or the lock file has changed
# since the last install.
set -euo pipefail
cd "$(dirname "$0")/../web"

install() {
  local stamp=node_modules/.dz-lock.sha256
  local want
  want="$(sha256sum package-lock.json | cut -d' ' -f1)"
  if [ ! -d node_modules ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    npm ci --no-audit --no-fund
    echo "$want" >"$stamp"
  fi
}

case "${1:-build}" in
  install)
    install
    ;;
  build)
    install
    npm run build
    ;;
  test)
    install
    report="$(mktemp "${TMPDIR:-/tmp}/dz-vitest-XXXXXX.json")"
    trap 'rm -f "$report"' EXIT
    status=0
    npx vitest run --reporter=default --reporter=json --outputFile="$report" || status=$?
    # One plain closing line with the counts, whatever the reporter printed above it.
    node -e '
      const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      console.log(`vitest: ${r.numPassedTests} passed, ${r.numFailedTests} failed`);
    ' "$report" || echo "vitest: 0 passed, 1 failed"
    exit "$status"
    ;;
  *)
    echo "usage: scripts/web.sh [build|test|install]" >&2
    exit 2
    ;;
esac
