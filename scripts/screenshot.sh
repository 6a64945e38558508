#!/usr/bin/env bash
# Remakes the screenshot of the main window that the README and the package's
# metainfo show, from the real window under an Xvfb of its own:
#   scripts/screenshot.sh [BUILD_DIR]          (default build)
# writes backend/packaging/screenshots/main-window.png. As root it runs in a
# private network namespace holding only a few demonstration sockets, so the
# picture shows those rather than this machine's own; otherwise it shows
# whatever this user's processes hold.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
output=backend/packaging/screenshots/main-window.png

if [[ ${TIDEWATCH_IN_SCREENSHOT_NAMESPACE:-} != 1 ]]; then
  cmake --build "$build_dir" --target tidewatch-screenshot
  if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
    exec env TIDEWATCH_IN_SCREENSHOT_NAMESPACE=1 unshare --net -- "$0" "$@"
  fi
  echo "screenshot: no private network namespace (needs root); showing this machine's sockets" >&2
else
  ip link set lo up
fi

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

if [[ ${TIDEWATCH_IN_SCREENSHOT_NAMESPACE:-} == 1 ]]; then
  # Debian's Python, named plainly, so the command column reads as it would
  # on a user's machine.
  (cd "$scratch" && exec -a python3 /usr/bin/python3 -m http.server 8080 --bind 127.0.0.1) \
    >/dev/null 2>&1 &
  pids+=($!)
  for socket in "tcp 5432" "pair 6379" "udp 5353"; do
    # shellcheck disable=SC2086 # kind and port are two words on purpose
    (exec -a python3 /usr/bin/python3 scripts/demo-sockets.py $socket) >"$scratch/ready-${socket// /-}" &
    pids+=($!)
  done
  for _ in $(seq 100); do
    [[ $(cat "$scratch"/ready-* | grep -c ready) -eq 3 ]] && break
    sleep 0.1
  done
fi

# A free display number, as the end-to-end tests pick theirs.
for ((number = 300 + $$ % 50; number < 400; number++)); do
  [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]] || break
done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 250); do
  [[ -e /tmp/.X11-unix/X$number ]] && break
  sleep 0.02
done

mkdir -p "$scratch/data" "$scratch/cache" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"
env -u WAYLAND_DISPLAY DISPLAY=":$number" GDK_BACKEND=x11 NO_AT_BRIDGE=1 LANG=C.UTF-8 \
  XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  "$build_dir/backend/tidewatch-screenshot" "$output"
