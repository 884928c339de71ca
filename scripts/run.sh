#!/usr/bin/env bash
# Builds the program and runs it against the local development service on 127.0.0.1:9000.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/node-env.sh
sarvo_node_env
bash scripts/build.sh
node devservice/server.mjs --port 9000 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
./build/sarvo-desktop
