#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite: unit, real-backend and end-to-end tests
# (CTest), the unit and real-backend tests again under ThreadSanitizer, then each fuzz target for a bounded
# time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
jobs=$(nproc)

# The suite leaves the caller's home as it found it: every program a test starts has a home of its own. A
# listing of the home (each file's path, size and modification time; each folder's path) taken once the build
# is done is compared with one taken at the end. Left out are what the test command's own builds write: the
# compiler cache's folder (the sanitizer and fuzz builds fill it) and, when this checkout lies in the home,
# its build folders and the byte-code caches Python keeps beside the test scripts it imports.
ccache_dir=$(ccache -k cache_dir 2>/dev/null || true)
ccache_dir=${ccache_dir:-${CCACHE_DIR:-$HOME/.cache/ccache}}
home_listing() {
  # A file that goes while find walks (a lock, a socket) makes it fail; the listing is still what counts.
  { find "$HOME" -xdev \( -path "$ccache_dir" -o -path "$PWD/build" -o -path "$PWD/build-tsan" \
      -o -path "$PWD/build-fuzz" -o \( -name __pycache__ -path "$PWD/*" \) \) -prune \
      -o -type d -printf '%P/\n' -o -printf '%P\t%s\t%T@\n' 2>/dev/null || true; } | LC_ALL=C sort
}
home_before=$(mktemp)
trap 'rm -f "$home_before"' EXIT
home_listing >"$home_before"
# Most tests wait on real servers and clocks rather than compute, so a small machine still runs four at
# once; those that render or stream video count as two each (tests/CMakeLists.txt).
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export QUILLORA_TEST_JOBS=$test_jobs
rc=0
# Tests that drive real X and sound servers can lose a race when the machine is saturated; a test that
# fails is run once more, so a real fault (failing twice) still fails the suite. Those that needed the
# second run are named at the end, so flakiness stays visible.
ctest_log=build/ctest.log
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300 --repeat until-pass:2 2>&1 | tee "$ctest_log" || rc=$?

# The same tests but the end-to-end ones, under ThreadSanitizer in build-tsan, with the same retry.
bash scripts/tsan.sh || rc=1

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DQUILLORA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build build-fuzz -j "$jobs"
  bash scripts/fuzz.sh build-fuzz "${QUILLORA_FUZZ_SECONDS:-30}" || rc=1
fi

# The C++ layout (.clang-format), with the clang-format the style is pinned to.
bash scripts/check_format.sh || rc=1

# A test with a failed run ("Test #N: name ...***Failed", "***Timeout", "***Exception") that is not in
# ctest's closing list of failures passed on its retry. $2 marks the names of one log.
retried() {
  [ -f "$1" ] || return 0
  awk -v mark="$2" '
    /^The following tests FAILED:/ { summary = 1; next }
    summary && /^[ \t]+[0-9]+ - / { failed[$3] = 1; next }
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ {
      for (i = 1; i < NF; i++) if ($i ~ /^#[0-9]+:$/) { retried[$(i + 1)] = 1; break }
    }
    END { for (n in retried) if (!(n in failed)) print n mark }
  ' "$1"
}
home_changes=$(home_listing | LC_ALL=C diff "$home_before" - | sed -n 's/^< /  before: /p; s/^> /  after:  /p' || true)
if [ -n "$home_changes" ]; then
  echo "the suite changed the caller's home ($HOME):"
  echo "$home_changes"
  rc=1
fi

flaky=$({ retried "$ctest_log" ""; retried build-tsan/ctest.log " (ThreadSanitizer)"; } | sort | paste -sd, - | sed 's/,/, /g')
if [ -n "$flaky" ]; then
  echo "flaky (passed on retry): $flaky"
fi
exit $rc
