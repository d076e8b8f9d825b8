#!/usr/bin/env bash
# Configures and builds everything into build/ (after installing what the build needs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${QUILLORA_JOBS:-$(nproc)}
launcher=()
# A compiler cache, when one is installed, lets several checkouts of the tree share their objects.
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# The queue checks (base/queue_check.h) are compiled in, so every test run exercises them. Line tables only
# (-g1): backtraces and sanitizer reports still name files and lines, and a fresh build is about a sixth
# faster than with full debug information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_QUEUE_CHECKS=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"
