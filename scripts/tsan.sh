#!/usr/bin/env bash
# The unit and real-backend tests under ThreadSanitizer (the end-to-end tests run the release binary and the
# fuzz targets have their own build): builds only the test programs into build-tsan and runs them with CTest.
# Exits non-zero when a test fails or a race is reported. Suppressions (scripts/tsan.supp) cover only
# libraries that are not built with the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QUILLORA_TSAN_JOBS:-$(nproc)}
# -O1 and line tables only: the build is the slow half of the run, and reports still name files and lines.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_TSAN=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
# caret_text_field is a helper program the caret tests start; the shell's tests start the host itself and the
# sidecar's start the sidecar.
cmake --build build-tsan -j "$jobs" --target quillora_tests caret_text_field QuilloraHost quillora-cast-helper
# The libraries of the system are not built with the sanitizer; scripts/tsan.supp names the few whose own
# locking it cannot follow, each with its reason. Everything of ours is checked.
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# AtspiCaret.AHungApplicationDoesNotStallCapture asserts real-time budgets (a caret query answered within
# 250 ms, 15 frames in 2 s): instrumented, a healthy query overruns the budget and counts as a second stall.
ctest --test-dir build-tsan -E '^e2e\.|^AtspiCaret\.AHungApplicationDoesNotStallCapture$' --output-on-failure \
  -j "$jobs" --timeout 600
