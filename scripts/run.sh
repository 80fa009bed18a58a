#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
# The interface's packages, before cmake: the build embeds the built interface.
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
cmake --preset default
cmake --build --preset default --target tolmak-local-gateway
exec ./build/tolmak-local-gateway
