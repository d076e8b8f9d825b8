#!/usr/bin/env bash
# Runs the README's test command on a fresh clone of this checkout's HEAD (or of the revision given), in a mount
# namespace of its own where what earlier runs left on this machine is hidden: an empty tmpfs over /run, /tmp,
# ~/.cache, ~/.npm and ccache's folder. A test that passes only because an earlier run (or a service that ran
# once) left a folder, a file or a cache behind fails here before it fails on a new machine.
# Usage: bash scripts/fresh_test.sh [revision]   (as root; exits with the test command's status)
set -euo pipefail

if [ -z "${QUILLORA_FRESH_REV:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "fresh_test: needs root (it mounts in a namespace of its own)" >&2; exit 1; }
  src=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
  rev=$(git -C "$src" rev-parse "${1:-HEAD}")
  # The script and the checkout may lie under a folder that is about to be hidden: both stay open as
  # descriptors (8, the script; 9, the checkout).
  exec 8<"$0"
  exec env QUILLORA_FRESH_REV="$rev" unshare --mount --propagation private bash /proc/self/fd/8 9<"$src"
fi
rev=$QUILLORA_FRESH_REV
unset QUILLORA_FRESH_REV

hide=(/run /tmp "$HOME/.cache" "$HOME/.npm")
if command -v ccache >/dev/null; then hide+=("$(ccache -k cache_dir)"); fi
for d in "${hide[@]}"; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 1777 /tmp

work=$(mktemp -d /tmp/quillora-fresh.XXXXXX)
git clone -q --no-local /proc/self/fd/9 "$work/main"
cd "$work/main"
git checkout -q "$rev"
# Beside the clone, as CI lays it out: the shared folder, read-only.
if [ -d /proc/self/fd/9/../shared ]; then
  cp -r /proc/self/fd/9/../shared "$work/shared"
  chmod -R a-w "$work/shared"
fi
exec 9<&-
echo "fresh_test: $rev in $work/main, with /run, /tmp and the caches empty"
exec bash .ci/run
