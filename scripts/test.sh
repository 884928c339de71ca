#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: native (ctest), fuzz targets
# for a bounded time, and the interface's own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
export SARVO_REQUIRE_SERVICES=1
bash scripts/setup.sh
# The tests start node by PATH: the same Node as the build.
. scripts/node-env.sh
sarvo_node_env
# Tests build without debug information: the same optimised code, built faster.
bash scripts/build.sh -DCMAKE_BUILD_TYPE=Release
jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
# The Windows backends, cross-built with mingw-w64 and run under wine.
bash scripts/test-windows.sh
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
if [ -x web/scripts/test.sh ]; then bash web/scripts/test.sh; fi
