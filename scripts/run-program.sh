#!/usr/bin/env bash
# Runs the built program (build/sarvo-desktop) against the local development service on
# 127.0.0.1:9000 and the stand-in OpenID provider (build/sarvo-fake-oidc) for Google sign-in:
# the service verifies the provider's ID tokens and the development build signs in against it.
# It starts and stops both.
#
# The program keeps the session token in the Secret Service of the session bus. A machine
# without a session bus (a fresh Debian, a console or ssh login) gets one for the program's life
# (dbus-run-session), and a bus on which no Secret Service runs gets gnome-keyring for the
# program's life (one that the bus would only start on demand cannot be unlocked without a
# prompt, so it does not count). That keyring keeps its files in a folder of its own,
# "sarvo-dev-keyring" in the user's data folder, apart from any login keyring of the user's, and
# is unlocked with a random password made on the first run and kept beside it (readable by the
# user only), so that the token stored in one run is there in the next: the user stays signed
# in. A Secret Service that already runs (a desktop session) is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh
sarvo_node_env >/dev/null 2>&1 || true

if [ ! -x build/sarvo-desktop ]; then
  echo "run: build/sarvo-desktop is missing: run scripts/run.sh (or scripts/build.sh) first" >&2
  exit 1
fi

# Whether the session bus named by the environment answers. Without DBUS_SESSION_BUS_ADDRESS
# GLib looks for $XDG_RUNTIME_DIR/bus; nothing here may auto-launch a bus that outlives the run.
session_bus_answers() {
  local address=${DBUS_SESSION_BUS_ADDRESS:-}
  if [ -z "$address" ]; then
    [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] || return 1
    address="unix:path=$XDG_RUNTIME_DIR/bus"
  fi
  DBUS_SESSION_BUS_ADDRESS=$address timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}

if [ "${1:-}" != --in-session ] && ! session_bus_answers; then
  if ! command -v dbus-run-session >/dev/null; then
    echo "run: no session bus, and dbus-run-session is missing (install the dbus package)" >&2
    exit 1
  fi
  echo "run: no session bus: starting one for the program's life" >&2
  exec dbus-run-session -- bash "$0" --in-session
fi

children=()
run_dir=
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${run_dir:-}" ]; then rm -rf "$run_dir"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Whether a Secret Service runs on the session bus now.
secret_service_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

if ! secret_service_owned; then
  if ! command -v gnome-keyring-daemon >/dev/null; then
    echo "run: the session bus has no Secret Service and gnome-keyring is missing: the sign-in will not be kept" >&2
  else
    data_home=${XDG_DATA_HOME:-$HOME/.local/share}
    keyring_home="$data_home/sarvo-dev-keyring"
    mkdir -p "$keyring_home"
    chmod 700 "$keyring_home"
    if [ ! -s "$keyring_home/password" ]; then
      (umask 077 && head -c 32 /dev/urandom | base64 | tr -d '\n' >"$keyring_home/password")
    fi
    runtime_dir=${XDG_RUNTIME_DIR:-}
    if [ -z "$runtime_dir" ] || [ ! -d "$runtime_dir" ] || [ ! -w "$runtime_dir" ]; then
      runtime_dir=$(mktemp -d)
      chmod 700 "$runtime_dir"
    fi
    XDG_DATA_HOME="$keyring_home" XDG_RUNTIME_DIR="$runtime_dir" \
      gnome-keyring-daemon --foreground --unlock --components=secrets <"$keyring_home/password" >/dev/null 2>&1 &
    children+=($!)
    for _ in $(seq 1 100); do
      secret_service_owned && break
      if ! kill -0 "${children[-1]}" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if secret_service_owned; then
      echo "run: keyring for the development run in $keyring_home" >&2
    else
      echo "run: the keyring did not start: the sign-in will not be kept" >&2
    fi
  fi
fi

run_dir=$(mktemp -d)

# wait_for PID FILE WHAT: until the process has written FILE (its port), or ended.
wait_for() {
  for _ in $(seq 1 100); do
    if [ -s "$2" ]; then return 0; fi
    if ! kill -0 "$1" 2>/dev/null; then
      echo "run: $3 did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run: $3 did not start in time" >&2
  exit 1
}

if [ -x build/sarvo-fake-oidc ]; then
  ./build/sarvo-fake-oidc --port-file "$run_dir/oidc-port" &
  children+=($!)
  wait_for "${children[-1]}" "$run_dir/oidc-port" "the OpenID provider"
  # The desktop client registered with the stand-in provider (its own fixed test client).
  export SARVO_DEV_GOOGLE_PROVIDER="http://127.0.0.1:$(cat "$run_dir/oidc-port")"
  export SARVO_DEV_GOOGLE_CLIENT_ID="123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
  export SARVO_DEV_GOOGLE_CLIENT_SECRET="stand-in-provider-secret-not-a-credential"
else
  echo "run: build/sarvo-fake-oidc is missing: Google sign-in is unavailable" >&2
fi

node devservice/server.mjs --port 9000 --port-file "$run_dir/service-port" &
children+=($!)
# The window's first page asks the service at once: start it once the service listens.
wait_for "${children[-1]}" "$run_dir/service-port" "the development service (is port 9000 taken?)"
# In the background, so that a TERM to this script stops the program too (see cleanup).
./build/sarvo-desktop &
program=$!
children=("$program" "${children[@]}")
status=0
wait "$program" || status=$?
exit $status
