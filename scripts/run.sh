#!/usr/bin/env bash
# Builds Tidewatch and opens its window. Installs what is missing first.
# Without a desktop session, it runs under xvfb-run (nothing to see, but the
# application runs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tidewatch tidewatch-invoke

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/backend/tidewatch
fi
echo "No display: running under xvfb-run. The port list, as the window would show it:" >&2
build/backend/tidewatch-invoke get_port_info >&2
exec xvfb-run -a build/backend/tidewatch
