#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the Debian package and tests it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
source "$here/scripts/env.sh"
build="$here/build/test"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORLA_WERROR=ON -DMORLA_SANITIZE=ON -DMORLA_TEST_BUILD=ON -DMORLA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent NO_AT_BRIDGE=1
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
if [[ -x "$here/scripts/fuzz.sh" ]]; then
  bash "$here/scripts/fuzz.sh" --bounded || status=1
fi
# The Debian package, from a normal (not sanitised) Release build: its contents are checked, and
# as root it is installed, started once from its desktop entry and purged again.
if deb="$(bash "$here/scripts/package.sh" 2>"$build/package.log" | tail -n 1)" && [[ -f "$deb" ]]; then
  /usr/bin/python3 "$here/tests/package/package_test.py" "$deb" --install || status=1
else
  cat "$build/package.log" >&2
  echo "test: the Debian package could not be built" >&2
  status=1
fi
exit "$status"
