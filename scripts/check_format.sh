#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says. The style is pinned to Debian 12's
# clang-format 14: another version lays some constructs out differently, so elsewhere this says it did not check.
set -euo pipefail
cd "$(dirname "$0")/.."
# Without clang-format (Debian 13 installs none) the version is empty, not a failure of this script.
version=$({ clang-format --version 2>/dev/null || true; } | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "format: not checked (clang-format ${version:-missing}; the layout is checked with Debian 12's clang-format 14)"
  exit 0
fi
bad=$(git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*-Wclang-format-violations.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "format: these files are not laid out as .clang-format says (clang-format -i fixes them):"
  echo "$bad" | sed 's/^/  /'
  exit 1
fi
echo "format: every C++ file is laid out as .clang-format says"
