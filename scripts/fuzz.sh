#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs them.
#   fuzz.sh --bounded        each target for about 30 seconds (the test suite does this)
#   fuzz.sh [SECONDS]        each target for SECONDS (default 600), by hand
# Inputs found along the way go to build/fuzz/found/<target>; a crash leaves its input in
# build/fuzz/artifacts. Keep any input that once failed in tests/fuzz/corpus/<target>, where
# every run replays it first.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=600
if [[ "${1:-}" == "--bounded" ]]; then seconds=30; elif [[ -n "${1:-}" ]]; then seconds="$1"; fi
build="$here/build/fuzz"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
cmake -S "$here/tests/fuzz" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))" >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:allocator_may_return_null=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in decode_fuzz export_fuzz; do
  corpus="$here/tests/fuzz/corpus/${target%_fuzz}"
  found="$build/found/$target"
  mkdir -p "$found" "$build/artifacts"
  echo "fuzz: $target for ${seconds}s"
  # The decoder may legitimately reserve up to its 768 MiB allowance; more is a fault.
  if ! "$build/$target" "$found" "$corpus" -max_total_time="$seconds" -timeout=20 \
      -malloc_limit_mb=900 -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; see $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  fi
done
exit "$status"
