#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang in build-fuzz/ and runs each for a
# bounded time (SARVO_FUZZ_SECONDS in total, 60 by default), starting from the seed corpus in
# tests/fuzz/corpus/<name>/. A crash fails the script and leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${SARVO_FUZZ_CXX:-clang++-16}
cc=${SARVO_FUZZ_CC:-clang-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is not installed"
  if [ "${SARVO_REQUIRE_SERVICES:-0}" = 1 ]; then exit 1; fi
  exit 0
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DSARVO_FUZZ=ON -DSARVO_BUILD_TESTS=OFF -DSARVO_BUILD_BENCH=OFF >/dev/null

names=()
for src in tests/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
if [ ${#names[@]} -eq 0 ]; then exit 0; fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build build-fuzz --target "${targets[@]}"

total=${SARVO_FUZZ_SECONDS:-60}
per=$(( total / ${#names[@]} ))
[ "$per" -ge 1 ] || per=1
for name in "${names[@]}"; do
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${per}s"
  status=0
  (cd build-fuzz && "./fuzz_$name" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 \
     -max_len=9000 -print_final_stats=1 "corpus/$name" "${seeds[@]/#/../}") \
     >"build-fuzz/$name.log" 2>&1 || status=$?
  tail -n 8 "build-fuzz/$name.log"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed (exit $status); see build-fuzz/$name.log"
    exit 1
  fi
done
echo "fuzz: all targets ran clean"
