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
reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
# Runs ctest in a build folder and keeps, for the report at the end, the
# output and the names of the tests that failed (CI shows only the end of
# what a run prints, and later stages would push a failure out of it).
# It runs a quarter more tests at once than there are cores: many tests wait
# for a server, a socket or a child process for part of their time, and at
# one test a core the cores sat idle a tenth of the run.
run_ctest() {
  local stage="$1" dir="$2"
  shift 2
  echo "== $stage"
  local names="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$names"
  (cd "$dir" && ctest --output-on-failure -j "$(( $(nproc) * 5 / 4 ))" "$@") 2>&1 | tee "$reports/$stage.log"
  local status=${PIPESTATUS[0]}
  [ -f "$names" ] && cp "$names" "$reports/$stage.failed"
  [ "$status" -eq 0 ] || failed+=("$stage")
}

# Each failed stage's failed tests, and the lines of their output that say
# why (assertions, exceptions, sanitizer reports, timeouts).
report_failures() {
  local stage
  for stage in "${failed[@]}"; do
    echo "== $stage failed"
    [ -f "$reports/$stage.failed" ] && sed 's/^[0-9]*:/  /' "$reports/$stage.failed"
    [ -f "$reports/$stage.log" ] &&
      grep -E -A4 ': Failure$|exception|\*\*\*(Failed|Timeout|Exception)|Subprocess|ERROR: |SUMMARY: ' \
        "$reports/$stage.log" | grep -vE ' Passed |\*\*\*Skipped|^ *Start ' | head -n 80
  done
}

run_ctest "suite" "$build_dir" "$@"
for isa in avx2 scalar; do
  MX_SIMD="$isa" run_ctest "suite with MX_SIMD=$isa" "$build_dir" -L "$kernel_labels" "$@"
done

sanitized_labels="^($(IFS='|'; echo "${sanitized_areas[*]}"))\$"
echo "== sanitizer build"
if cmake --build "$asan_dir" -j "$(nproc)" --target "${sanitized_areas[@]/#/tests_}"; then
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    run_ctest "sanitizers" "$asan_dir" -L "$sanitized_labels" -E "$unsanitized_tests" "$@"
else
  failed+=("sanitizer build")
fi

if [ ${#failed[@]} -gt 0 ]; then
  report_failures
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
