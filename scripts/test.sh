#!/usr/bin/env bash
# Installs the dependencies, builds, runs every test, compiles the fuzz programs with clang, and
# runs every test once more under the sanitizers. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/fetch-quickjs.sh"
"$here/scripts/build.sh"
build=$("$here/scripts/build-folder.sh")
(cd "$build" && ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600)
# The fuzz programs, built with clang (compiled only): the code stays portable to both compilers.
"$here/scripts/fuzz-build.sh"
# The whole suite once more, built with the address and undefined-behaviour sanitizers.
# TARNWICK_SANITIZERS=0 skips it.
if [ "${TARNWICK_SANITIZERS:-1}" != 0 ]; then
  "$here/scripts/sanitize.sh"
fi
