#!/usr/bin/env bash
# Sets up, builds with every core and runs the whole test suite; then builds
# the tests of the array runtime, the KV cache, the decoder, generation and the
# compatibility interfaces with AddressSanitizer and UBSan and runs them (a
# sanitizer report fails them).
# Arguments go to both ctest runs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOR_BUILD_DIR:-$here/build}"
asan_dir="${VANTOR_ASAN_BUILD_DIR:-$here/build-asan}"
sanitized_areas=(mx kv transformer generate compat)
# Tests that start the server program, which the sanitizer build leaves out.
unsanitized_tests='^(ServeFolder\.|ClientsEmbeddings\.|ClientsResponses\.TinyModelWholeAndStreamed$)'

"$here/scripts/setup.sh"
cmake --build "$build_dir" -j "$(nproc)"
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "$@")

cmake --build "$asan_dir" -j "$(nproc)" --target "${sanitized_areas[@]/#/tests_}"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
labels="^($(IFS='|'; echo "${sanitized_areas[*]}"))\$"
cd "$asan_dir"
ctest --output-on-failure -j "$(nproc)" -L "$labels" -E "$unsanitized_tests" "$@"
