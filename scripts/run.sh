#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset default
cmake --build --preset default --target tolmak-local-gateway
exec ./build/tolmak-local-gateway
