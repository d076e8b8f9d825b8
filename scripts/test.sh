#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: unit, real-backend and end-to-end tests
# (CTest), then each fuzz target for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)
rc=0
# Tests that drive real X and sound servers can lose a race when the machine is saturated; a test that
# fails is run once more, so a real fault (failing twice) still fails the suite.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 || rc=$?

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DQUILLORA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs"
  bash scripts/fuzz.sh build-fuzz "${QUILLORA_FUZZ_SECONDS:-30}" || rc=1
fi
exit $rc
