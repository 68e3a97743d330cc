#!/usr/bin/env bash
# Sets everything up and runs the product against the bundled development server:
#   bash scripts/run.sh
# It installs the packages that building and running need, builds the page and the program, starts quillmere-devserver on
# 127.0.0.1:8787 (DZ_DEVSERVER_PORT to change it), prints its address and the demo token, saves
# the demo user's connection for a fresh profile (scripts/dev-connect.sh: the token in the
# Secret Service, as the connect form keeps it) and starts the desktop application, which
# resumes that connection. Without a display the application runs under Xvfb, and
# without a Secret Service on the session bus it gets a private, unlocked keyring. Stop it
# with the tray's "Выйти полностью" or Ctrl+C; the development server (and Xvfb) stop after it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [ -z "${DZ_RUN_INNER:-}" ]; then
  scripts/deps.sh run
  scripts/web.sh build
  # Only the two programs it starts and the connector that saves the demo connection.
  scripts/build.sh release dozerezad-odududa quillmere-devserver bench-connect_session
  export DZ_RUN_INNER=1
  # The keyring: the user's own when one answers on the session bus, else a private one.
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] ||
     ! gdbus introspect --session --dest org.freedesktop.secrets \
       --object-path /org/freedesktop/secrets >/dev/null 2>&1; then
    echo "run: no Secret Service on the session bus; using a private keyring for this run"
    exec scripts/with-keyring.sh "$root/scripts/run.sh" "$@"
  fi
fi

state="$root/build/run"
mkdir -p "$state"
port="${DZ_DEVSERVER_PORT:-8787}"
# The development server and Xvfb run in sessions of their own: Ctrl+C in the terminal reaches
# only the program, which ends in order while its server and display are still there; they
# are ended after it.
setsid build/bin/quillmere-devserver --listen "127.0.0.1:$port" --state "$state/devserver-state.json" \
  >"$state/devserver.out" 2>"$state/devserver.log" &
server=$!
xvfb=""
cleanup() {
  kill "$server" 2>/dev/null || true
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q '^token admin:' "$state/devserver.out" 2>/dev/null && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run: the development server did not start:" >&2
    cat "$state/devserver.log" >&2
    exit 1
  fi
  sleep 0.1
done
url="$(sed -n 's/^url: //p' "$state/devserver.out")"
demo="$(sed -n 's/^token demo: //p' "$state/devserver.out")"

if [ -z "${DISPLAY:-}" ]; then
  display=":${DZ_XVFB_DISPLAY:-77}"
  setsid Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY="$display"
  echo "run: no display; the window is on the virtual display $display" \
       "(see it with: DISPLAY=$display import -window root shot.png)"
fi

# The demo user's connection, saved the way the connect form saves one, so that the window
# opens connected; a saved connection to another server is kept.
if ! printf '%s\n' "$demo" | scripts/dev-connect.sh "$url"; then
  echo "run: the demo connection could not be saved; connect in the window by hand"
fi

cat <<MSG

  Development server: $url
  Demo token:         $demo
  The window resumes the demo user's connection (or connect in it with these two); the
  server's log is $state/devserver.log.

MSG
build/bin/dozerezad-odududa
