#!/usr/bin/env bash
# Saves a connection to the development server for the program the way its connect form does:
# the session connects with the token, which goes to the Secret Service, and writes the profile
# (connection.json, no secret in it) into the settings folder. The program resumes that
# connection at start, so its window opens connected. Only a fresh profile, or one already on
# this server, is written; a connection to another server is left as it is.
#   scripts/dev-connect.sh SERVER_URL < TOKEN
# The token comes on standard input, never on a command line. The connector is
# $DZ_BIN_DIR/bench-connect_session (build/bin without it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ]; then
  echo "usage: scripts/dev-connect.sh SERVER_URL < TOKEN" >&2
  exit 2
fi
url="$1"
# The settings folder by the XDG rules the program follows: a relative value is ignored.
case "${XDG_CONFIG_HOME:-}" in
  /*) config="$XDG_CONFIG_HOME" ;;
  *) config="$HOME/.config" ;;
esac
settings="$config/dozerezad-odududa"
profile="$settings/connection.json"
if [ -s "$profile" ] && ! grep -qF "\"server_url\":\"${url%/}" "$profile"; then
  echo "dev-connect: $profile holds a connection to another server; left as it is"
  exit 0
fi
mkdir -p "$settings"
chmod 0700 "$settings"
"${DZ_BIN_DIR:-$PWD/build/bin}/bench-connect_session" "$settings" "$url" -
