#!/usr/bin/env bash
# Builds the libFuzzer programs (journal_reader_fuzz, request_reader_fuzz, frame_reader_fuzz) with
# clang into ./build-fuzz (FUZZ_BUILD_DIR overrides, JOBS sets the parallel jobs), with the address
# and undefined-behaviour sanitizers. Needs Debian's clang and libclang-rt-14-dev (installed by
# scripts/install-deps.sh). The test script runs it too, so the code keeps compiling with clang.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
"$here/scripts/fetch-quickjs.sh"
start=$SECONDS
# -O1 with line tables: quick to build, fast enough to fuzz, readable stack traces.
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_MIMALLOC=OFF \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" \
  --target journal_reader_fuzz request_reader_fuzz frame_reader_fuzz
echo "fuzz build (clang): $((SECONDS - start)) s"
