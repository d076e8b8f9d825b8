#!/usr/bin/env bash
# Runs the README's test command on a fresh clone of this checkout's HEAD (or of the revision given), in a mount
# namespace of its own where what earlier runs left on this machine is hidden: an empty tmpfs over /run, /tmp,
# ~/.cache, ~/.npm and ccache's folder. A test that passes only because an earlier run (or a service that ran
# once) left a folder, a file or a cache behind fails here before it fails on a new machine.
#
# With --debian <release> (12 or 13) it runs on another release instead, as a new user would: in a minimal root
# of that release made for this run alone (scripts/debian_root.sh: debootstrap from this machine's mirror), with
# the clone inside it; scripts/setup.sh there installs everything, and the root is removed at the end
# (QUILLORA_KEEP_ROOT=1 keeps it and says where).
#
# With --package, once the test command has passed, the clone also builds the Debian package and installs it in
# a fresh root of the same release (scripts/package_test.sh); too long for CI, it is run before a release.
# Usage: bash scripts/fresh_test.sh [--package] [--debian <release>] [revision]
#        (as root; exits with the status of the first step that fails)
set -euo pipefail

if [ "${1:-}" = "--package" ]; then
  export QUILLORA_FRESH_PACKAGE=1
  shift
fi
# What runs in the clone: the README's test command, then the package's install test when asked for.
steps='bash .ci/run && { [ "${QUILLORA_FRESH_PACKAGE:-}" != 1 ] || bash scripts/package_test.sh; }'

if [ "${1:-}" = "--debian" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "fresh_test: needs root (it makes a root and mounts in it)" >&2; exit 1; }
  case ${2:-} in
    12) suite=bookworm ;;
    13) suite=trixie ;;
    *) echo "fresh_test: --debian takes 12 or 13" >&2; exit 1 ;;
  esac
  release=$2
  shift 2
  here=$(cd "$(dirname "$0")" && pwd)
  src=$(git -C "$here/.." rev-parse --show-toplevel)
  rev=$(git -C "$src" rev-parse "${1:-HEAD}")
  tmp=$(mktemp -d /var/tmp/quillora-fresh-debian$release.XXXXXX)
  root=$tmp/root
  cleanup() {
    if [ "${QUILLORA_KEEP_ROOT:-}" = 1 ]; then echo "fresh_test: the root stays in $root" >&2; return; fi
    # The root's mounts lived in the namespace of its run alone; never delete through one that is left.
    if findmnt -rn -o TARGET | grep -q "^$root"; then
      echo "fresh_test: $root still has mounts; left in place" >&2
    else
      rm -rf "$tmp"
    fi
  }
  trap cleanup EXIT
  bash "$here/debian_root.sh" create "$root" "$suite"
  git clone -q --no-local "$src" "$root/srv/quillora/main"
  git -C "$root/srv/quillora/main" checkout -q "$rev"
  # Beside the clone, as CI lays it out: the shared folder, read-only.
  if [ -d "$src/../shared" ]; then
    cp -r "$src/../shared" "$root/srv/quillora/shared"
    chmod -R a-w "$root/srv/quillora/shared"
  fi
  echo "fresh_test: $rev in a new Debian $release root ($root), in /srv/quillora/main"
  rc=0
  bash "$here/debian_root.sh" enter "$root" -- bash -c "cd /srv/quillora/main && $steps" || rc=$?
  exit $rc
fi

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
exec bash -c "$steps"
