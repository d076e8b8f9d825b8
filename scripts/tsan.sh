#!/usr/bin/env bash
# The unit and real-backend tests under ThreadSanitizer (the end-to-end and install tests run the release build,
# and the fuzz targets have their own build): builds what those tests run into build-tsan and runs them with CTest.
# Exits non-zero when a test fails twice or a race is reported in any process a test started; the reports
# of each failing test are printed with its output and kept in build-tsan/tests/**/tsan-reports/<test>/.
# The CTest log (build-tsan/ctest.log) names the tests that passed only on their second run.
# Accesses made inside libraries not built with the sanitizer are not checked (ignore_noninstrumented_modules,
# see scripts/tsan.supp); everything our own code does is.
set -euo pipefail
cd "$(dirname "$0")/.."
rm -f build-tsan/ctest.log  # a failed build leaves no log of an earlier run for scripts/test.sh to read
jobs=${QUILLORA_TSAN_JOBS:-${QUILLORA_JOBS:-$(nproc)}}
test_jobs=${QUILLORA_TEST_JOBS:-$jobs}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# -O1 and line tables only: the build is the slow half of the run, and reports still name files and lines.
# At -O1 under the sanitizer g++ 14 takes Qt's own inlined QString destructor for a read of uninitialized
# memory (cast_session.cpp, an optional inside a variant); the normal build keeps the warning an error.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_TSAN=ON -DQUILLORA_QUEUE_CHECKS=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG -Wno-error=maybe-uninitialized" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
# The test programs, and the programs they start: the host (the shell's tests), the sidecar (its process
# tests) and caret_text_field (the caret tests; built without the sanitizer, see tests/CMakeLists.txt).
cmake --build build-tsan -j "$jobs" --target quillora_tests caret_text_field QuilloraHost quillora-cast-helper
# cmake/tsan/run_test.sh adds each test's report directory (log_path) to these options.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ignore_noninstrumented_modules=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# A test that fails is run once more, as in the normal run; scripts/test.sh names those that needed it,
# races included (the first run's reports are printed in the log and kept in <test>.previous/).
find build-tsan -type d -name tsan-reports -prune -exec rm -rf {} +
rc=0
ctest --test-dir build-tsan -E '^(e2e|packaging)\.' --output-on-failure -j "$test_jobs" --timeout 600 --repeat until-pass:2 2>&1 |
  tee build-tsan/ctest.log || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "ThreadSanitizer run failed: the output of each failing test above ends with its reports, if any."
fi
exit "$rc"
