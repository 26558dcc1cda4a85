#!/usr/bin/env bash
# Sets up what is missing, builds what changed, and starts the desktop application (which reads no
# arguments). The first run installs the Debian packages (through sudo when not root) and builds
# everything; later runs rebuild only what changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$("$here/scripts/build-folder.sh")
"$here/scripts/install-deps.sh"
BUILD_DIR="$build" "$here/scripts/build.sh"
exec "$build/apps/app/tarnwick"
