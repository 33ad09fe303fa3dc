#!/usr/bin/env bash
# Sets up, builds with every core and runs the whole test suite; runs the
# tests whose outcome rests on the array runtime's kernels again with the
# runtime held to its narrower instruction sets (AVX2, then scalar), which
# must give the same outcomes; then builds the tests of the array runtime,
# the KV cache, the decoder, generation, the compatibility interfaces, the
# image-to-3D models, the UV atlas, the speech engine and the fuzz tests of
# the parsers the network reaches with AddressSanitizer and UBSan and runs
# them (a sanitizer report fails them).
# Every stage runs whatever the stage before it found; the script fails if
# any stage failed. Arguments go to every ctest run.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VANTOR_BUILD_DIR:-$here/build}"
asan_dir="${VANTOR_ASAN_BUILD_DIR:-$here/build-asan}"
sanitized_areas=(mx kv transformer generate compat mesh audio xatlas_shim fuzz)
kernel_labels='^(generate|api|compat|transformer|deepseek_v4|mesh|audio)$'
# Tests that start the server program, which the sanitizer build leaves out.
unsanitized_tests='^(ServeFolder\.|ClientsEmbeddings\.|ClientsResponses\.TinyModelWholeAndStreamed$)'

"$here/scripts/setup.sh" || exit 1
cmake --build "$build_dir" -j "$(nproc)" || exit 1

failed=()
run_stage() {
  local name="$1"
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

run_stage "suite" bash -c 'cd "$1" && shift && ctest --output-on-failure -j "$(nproc)" "$@"' _ "$build_dir" "$@"
for isa in avx2 scalar; do
  run_stage "suite with MX_SIMD=$isa" \
    bash -c 'cd "$1" && shift && MX_SIMD="$1" ctest --output-on-failure -j "$(nproc)" -L "$2" "${@:3}"' \
    _ "$build_dir" "$isa" "$kernel_labels" "$@"
done

sanitized() {
  cmake --build "$asan_dir" -j "$(nproc)" --target "${sanitized_areas[@]/#/tests_}" || return 1
  local labels="^($(IFS='|'; echo "${sanitized_areas[*]}"))\$"
  (cd "$asan_dir" &&
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --output-on-failure -j "$(nproc)" -L "$labels" -E "$unsanitized_tests" "$@")
}
run_stage "sanitizers" sanitized "$@"

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
