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
  # The unity test build's objects use a precompiled header, which the cache takes only with
  # these two (no source here reads __DATE__ or __TIME__); without them it compiles every test
  # object again on each run.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
  settings+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
bash scripts/build.sh "${settings[@]}"
jobs=$(nproc)
# Twice as many tests as cores (at most four more): the real-window and recording tests spend
# much of their time waiting on the clock (30 s of audio, a program killed midway and started
# again) with a core idle. On two cores one test a core left them idle 30% of the time (417 s
# and 528 s a run); two a core kept them busy, 3% idle (361 s and 393 s), and every test passed.
ctest_jobs=$((jobs * 2))
if [ "$ctest_jobs" -gt $((jobs + 4)) ]; then ctest_jobs=$((jobs + 4)); fi
(cd build && ctest --output-on-failure -j "$ctest_jobs" --timeout 600)
# The Windows backends, cross-built with mingw-w64 and run under wine.
bash scripts/test-windows.sh
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; fi
if [ -x web/scripts/test.sh ]; then bash web/scripts/test.sh; fi
