#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/fetch-quickjs.sh"
"$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
cd "$build"
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 600
