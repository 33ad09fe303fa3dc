#!/usr/bin/env bash
# Sets up, builds with every core and runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOR_BUILD_DIR:-$here/build}"
"$here/scripts/setup.sh"
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" "$@"
