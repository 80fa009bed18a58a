#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (ctest), the
# interface's tests (vitest) and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
# The interface is built and tested with the pinned Node, not the machine's.
PATH="$(bash scripts/pinned-node.sh build):$PATH"
export PATH
# The interface's packages, before cmake: the build embeds the built interface.
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
# The clients of the gateway's end-to-end suite (the official SDKs and the
# Claude Code CLI, whose native program comes inside its package).
(cd tests/sdk-e2e && npm ci --no-audit --no-fund --ignore-scripts)
cmake --preset default -DTOLMAK_BUILD_TESTS=ON
cmake --build --preset default
ctest --preset default
if [ -f ui/package.json ]; then
  (cd ui && npm test)
  python3 -m unittest discover -s ui/scripts -p 'test_*.py'
fi
if [ -f tests/fuzz/CMakeLists.txt ]; then
  bash scripts/fuzz.sh
fi
