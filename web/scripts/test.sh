#!/usr/bin/env bash
# The interface's tests: type check, unit tests (Vitest), then the end-to-end tests against the
# built interface under the page policy, with a fake native shell and the development service.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules ]; then npm ci --no-audit --no-fund --loglevel=error; fi
npx paraglide-js compile --project ./project.inlang --outdir ./src/lib/paraglide >/dev/null
npx svelte-kit sync
npx svelte-check --tsconfig ./tsconfig.json --threshold error --output machine | tail -n 3
# One worker per core: Vitest's default leaves a core to its main process, which on two cores
# runs the files one at a time.
npx vitest run --maxWorkers="$(nproc)"
node tests/e2e/run.mjs
# The same build in the program's real window under Xvfb (boot completes, no policy violation),
# once the native build is there.
if [ -x ../build/sarvo-desktop ] && command -v Xvfb >/dev/null; then
  node bench/real-window.mjs --runs 1 --embedded
fi
