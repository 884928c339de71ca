#!/usr/bin/env bash
# Builds the interface and the program into build/ (release with debug info). The deployment
# settings come from the environment (SARVO_SERVICE_ORIGIN, SARVO_SERVICE_DOMAIN, ...) and go to
# both builds; the defaults point at the local development service.
set -euo pipefail
cd "$(dirname "$0")/.."
# SARVO_DEVELOPMENT_BUILD=OFF makes a release build: it has no default service origin, and the
# configuration refuses one that is missing or points at the local development service.
export SARVO_DEVELOPMENT_BUILD=${SARVO_DEVELOPMENT_BUILD:-ON}
if [ "$SARVO_DEVELOPMENT_BUILD" != OFF ]; then
  export SARVO_SERVICE_ORIGIN=${SARVO_SERVICE_ORIGIN:-http://127.0.0.1:9000}
elif [ -z "${SARVO_SERVICE_ORIGIN:-}" ]; then
  echo "build.sh: a release build (SARVO_DEVELOPMENT_BUILD=OFF) needs SARVO_SERVICE_ORIGIN" >&2
  exit 1
fi
export SARVO_SERVICE_DOMAIN=${SARVO_SERVICE_DOMAIN:-sarvo.example}
settings=(-DSARVO_DEVELOPMENT_BUILD="$SARVO_DEVELOPMENT_BUILD" -DSARVO_SERVICE_ORIGIN="$SARVO_SERVICE_ORIGIN"
          -DSARVO_SERVICE_DOMAIN="$SARVO_SERVICE_DOMAIN")
for name in SARVO_GOOGLE_CLIENT_ID SARVO_GOOGLE_CLIENT_SECRET SARVO_UPDATE_ENDPOINT SARVO_UPDATE_PUBKEY; do
  if [ -n "${!name:-}" ]; then settings+=(-D"$name=${!name}"); fi
done
if [ -f web/package.json ]; then
  . scripts/node-env.sh
  if ! sarvo_node_env; then
    echo "build: the interface needs Node.js 20.19 or newer: run scripts/setup.sh" >&2
    exit 1
  fi
  (cd web && npm run build --silent)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${settings[@]}" "$@"
cmake --build build
