#!/usr/bin/env bash
# Builds the whole project a second time with AddressSanitizer and UndefinedBehaviorSanitizer
# (its own build folder, ./build-asan unless ASAN_BUILD_DIR says otherwise) and runs every test
# in it. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ASAN_BUILD_DIR:-$here/build-asan}
# -O1 with line tables only: quick to build, fast enough to run, readable stack traces.
flags="-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
start=$SECONDS
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_MIMALLOC=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
echo "sanitizer build: $((SECONDS - start)) s"
# A failed allocation must come back as null (as it does without the sanitizer) so the tests of
# files too large for memory see the error path instead of an abort.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$here/scripts/ubsan.supp}
cd "$build"
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600
