#!/usr/bin/env bash
# Sets up, builds and starts the server with no model (models load on demand).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOR_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
cmake --build "$build_dir" -j "$(nproc)"
exec "$build_dir/src/entry/vantor" serve "$@"
