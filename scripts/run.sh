#!/usr/bin/env bash
# Sets everything up, builds the application and runs it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
source "$here/scripts/env.sh"
build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORLA_BUILD_TESTS=OFF -DMORLA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
app="$build/src/lib/morla-background-removal"
if [[ ! -x "$app" ]]; then
  echo "run: the application is not built yet (no window program in this build)"
  exit 0
fi
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display found; starting the application under Xvfb on :99"
  Xvfb :99 -screen 0 1280x900x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
exec "$app" "$@"
