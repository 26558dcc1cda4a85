#!/usr/bin/env bash
# Prints the build folder of the build type BUILD_TYPE (default RelWithDebInfo): build/ for the
# default, build-debug/, build-release/, build-minsizerel/ for the others, so that switching the
# type never rebuilds another type's folder. BUILD_DIR overrides it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
type=${BUILD_TYPE:-RelWithDebInfo}
if [ -n "${BUILD_DIR:-}" ]; then
  echo "$BUILD_DIR"
elif [ "$type" = RelWithDebInfo ]; then
  echo "$here/build"
else
  echo "$here/build-$(tr '[:upper:]' '[:lower:]' <<<"$type")"
fi
