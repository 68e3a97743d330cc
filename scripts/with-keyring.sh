#!/usr/bin/env bash
# Runs a command against a real, unlocked gnome-keyring in a private D-Bus session:
#   scripts/with-keyring.sh <command> [args...]
# The session bus, HOME and the XDG folders are fresh and temporary, so nothing of the user's
# own keyring is touched. The daemon gets a throw-away password on standard input, which makes
# it create and unlock the login keyring without prompting.
set -euo pipefail

if [ -z "${DZ_WITH_KEYRING_INNER:-}" ]; then
  export DZ_WITH_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/dz-keyring-XXXXXX")"
cleanup() {
  if [ -n "${GNOME_KEYRING_PID:-}" ]; then kill "$GNOME_KEYRING_PID" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# The daemon prints its environment (GNOME_KEYRING_CONTROL, GNOME_KEYRING_PID, ...) as
# NAME=value lines.
while IFS= read -r line; do
  case "$line" in
    *=*) export "${line?}" ;;
  esac
done < <(printf 'dz-test-keyring-password' |
         gnome-keyring-daemon --unlock --components=secrets 2>"$tmp/daemon.log")

# The daemon claims its bus name shortly after it has forked; wait for it so that no call
# triggers a second daemon through bus activation.
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then
  echo "with-keyring: the Secret Service did not appear on the bus" >&2
  cat "$tmp/daemon.log" >&2 || true
  exit 1
fi

"$@"
