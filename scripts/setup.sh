#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine (as root): the packages of scripts/packages.txt,
# Node.js 20 or newer when absent, and the interface's npm dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=$(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$' | grep -v -E '^(nodejs|npm)$')
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_node=0
if ! command -v node >/dev/null || [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  need_node=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_node = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  [ ${#missing[@]} -gt 0 ] && apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ $need_node = 1 ]; then
    apt-get install -y -qq nodejs npm
  fi
fi

if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
