#!/usr/bin/env bash
# Builds the program and runs it against the local development service on 127.0.0.1:9000, with
# the stand-in OpenID provider (build/sarvo-fake-oidc) beside it for Google sign-in: the service
# verifies the provider's ID tokens and the development build signs in against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/node-env.sh
sarvo_node_env
bash scripts/build.sh

run_dir=$(mktemp -d)
service=
provider=
cleanup() {
  if [ -n "$service" ]; then kill "$service" 2>/dev/null || true; fi
  if [ -n "$provider" ]; then kill "$provider" 2>/dev/null || true; fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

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
  provider=$!
  wait_for "$provider" "$run_dir/oidc-port" "the OpenID provider"
  # The desktop client registered with the stand-in provider (its own fixed test client).
  export SARVO_DEV_GOOGLE_PROVIDER="http://127.0.0.1:$(cat "$run_dir/oidc-port")"
  export SARVO_DEV_GOOGLE_CLIENT_ID="123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
  export SARVO_DEV_GOOGLE_CLIENT_SECRET="GOCSPX-FakeProviderSecret0123456789"
else
  echo "run: build/sarvo-fake-oidc is missing (a build without tests): Google sign-in is unavailable" >&2
fi

node devservice/server.mjs --port 9000 --port-file "$run_dir/service-port" &
service=$!
# The window's first page asks the service at once: start it once the service listens.
wait_for "$service" "$run_dir/service-port" "the development service (is port 9000 taken?)"
./build/sarvo-desktop
