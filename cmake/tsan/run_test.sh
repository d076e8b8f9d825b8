#!/usr/bin/env bash
# Runs one test of the ThreadSanitizer build (CTest calls it before each test program, see quillora_gtest).
# Every process of the test writes its reports into a directory of the test's own: the test program and the
# programs it starts (the host, the sidecar, the caret test's text field), whose standard error the tests
# capture or throw away and whose exit status they may never look at. Any report fails the test, and the
# reports are printed here, under the test's name, so CTest shows them with its output.
set -u
exe=$1
shift
name=list.$(basename "$exe")  # test discovery: --gtest_list_tests, no filter
for a in "$@"; do
  case $a in --gtest_filter=*) name=${a#--gtest_filter=} ;; esac
done
dir=${QUILLORA_TSAN_REPORTS:-$(dirname "$exe")/tsan-reports}/$name
# A retried test keeps its first run's reports beside the new ones.
rm -rf "$dir.previous"
if [ -d "$dir" ]; then mv "$dir" "$dir.previous"; fi
mkdir -p "$dir"
TSAN_OPTIONS="${TSAN_OPTIONS:-} log_path=$dir/report log_exe_name=1" "$exe" "$@"
rc=$?
shopt -s nullglob
reports=("$dir"/report.*)
if [ ${#reports[@]} -gt 0 ]; then
  for r in "${reports[@]}"; do
    # report.<program>.<pid>
    echo "==== ThreadSanitizer report of ${r#"$dir"/report.} in $name ====" >&2
    cat "$r" >&2
  done
  echo "==== $name: ${#reports[@]} process(es) reported; reports kept in $dir ====" >&2
  [ "$rc" -eq 0 ] && rc=66
fi
exit "$rc"
