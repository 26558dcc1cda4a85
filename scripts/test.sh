#!/usr/bin/env bash
# Installs the dependencies, builds, runs every test, compiles the fuzz programs with clang, and
# runs every test once more under the sanitizers. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Each stage says how long it took, so a slow run shows where its time went.
stage() { # name, command...
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}
suite() { (cd "$1" && ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600); }
stage "installing the packages" "$here/scripts/install-deps.sh"
stage "fetching the engine's sources" "$here/scripts/fetch-quickjs.sh"
stage "the build" "$here/scripts/build.sh"
build=$("$here/scripts/build-folder.sh")
stage "the suite" suite "$build"
# The fuzz programs, built with clang (compiled only): the code stays portable to both compilers.
stage "the clang build of the fuzz programs" "$here/scripts/fuzz-build.sh"
# The whole suite once more, built with the address and undefined-behaviour sanitizers.
# TARNWICK_SANITIZERS=0 skips it.
if [ "${TARNWICK_SANITIZERS:-1}" != 0 ]; then
  stage "the sanitizer build and its suite" "$here/scripts/sanitize.sh"
fi
