#!/usr/bin/env bash
# Builds the program and runs it against the local development service on 127.0.0.1:9000, with
# the stand-in OpenID provider (build/sarvo-fake-oidc) beside it for Google sign-in
# (scripts/run-program.sh: the services, and a session bus with a keyring where the machine has
# none).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
. scripts/node-env.sh
sarvo_node_env
bash scripts/build.sh
exec bash scripts/run-program.sh
