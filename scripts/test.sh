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
# Tests build without debug information: the same optimised code, built faster; the test files of
# a folder compiled as one translation unit (SARVO_UNITY_TEST_BUILD), with the same flags.
settings=(-DCMAKE_BUILD_TYPE=Release -DSARVO_UNITY_TEST_BUILD=ON)
# A compiler cache of the run's own (empty in a clean clone): the package test's releases compile
# the program's sources with the build's flags, and take those objects from it.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$PWD/build-ccache} CCACHE_BASEDIR=$PWD
  settings+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
bash scripts/build.sh "${settings[@]}"
jobs=$(nproc)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
# The Windows backends, cross-built with mingw-w64 and run under wine.
bash scripts/test-windows.sh
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
if [ -x web/scripts/test.sh ]; then bash web/scripts/test.sh; fi
