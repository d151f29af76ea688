#!/usr/bin/env bash
# Builds the Debian package of the application from a Release build in build/release (the build
# that run.sh uses) and prints the package's path, e.g.
#   build/release/morla-background-removal_0.1.0_amd64.deb
# Install it with apt-get install ./<that path>; remove it with apt-get remove morla-background-removal.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" >&2
source "$here/scripts/env.sh"
build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORLA_BUILD_TESTS=OFF \
  -DMORLA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/*.deb
