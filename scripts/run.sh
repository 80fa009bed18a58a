#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
# The interface is built and tested with the pinned Node, not the machine's.
PATH="$(bash scripts/pinned-node.sh build):$PATH"
export PATH
# The interface's packages, before cmake: the build embeds the built interface.
if [ -f ui/package.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
cmake --preset default
cmake --build --preset default --target tolmak-local-gateway
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session here: open the window on a virtual X display instead.
  echo "No display found; running on a virtual display (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- ./build/tolmak-local-gateway
fi
exec ./build/tolmak-local-gateway
