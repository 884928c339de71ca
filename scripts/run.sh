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
# The window's first page asks the service at once: start it once the service listens.
for _ in $(seq 1 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/9000) 2>/dev/null; then break; fi
  if ! kill -0 "$service" 2>/dev/null; then
    echo "run: the development service did not start (is port 9000 taken?)" >&2
    exit 1
  fi
  sleep 0.1
done
./build/sarvo-desktop
