#!/usr/bin/env bash
# Configures and builds everything into the build type's folder (build-folder.sh: ./build for the
# default; BUILD_DIR overrides, BUILD_TYPE sets the build type, JOBS the parallel jobs). Expects the
# Debian packages of scripts/install-deps.sh; when one is missing, CMake's own message names it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$("$here/scripts/build-folder.sh")
"$here/scripts/fetch-quickjs.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# CMake's configure output is long and only matters when it fails: then it is shown whole.
if ! cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: configuring failed (see above); scripts/install-deps.sh installs the packages the build needs" >&2
  exit 1
fi
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
