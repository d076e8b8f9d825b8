#!/usr/bin/env bash
# The Debian package, installed as a user installs it: builds the .deb for this machine's release
# (scripts/package.sh), makes a fresh minimal root of the same release with debootstrap, installs the package
# there with `apt-get install ./<package>.deb` and nothing else, then adds the test rig (Xvfb, the simulated
# phone's Python, an accessibility bus) and runs tests/packaging/test_installed_host.py against
# /usr/bin/QuilloraHost: it starts, passes its self-test, listens, a phone pairs and is told the sidecar is
# there, a direct cast to the fake Cast device starts that sidecar, "Start at login" writes
# /usr/bin/QuilloraHost, "Uninstall…" names the package. Last, `apt-get remove` must leave no file of the
# package behind. Needs root; the root lives in a temporary folder and is removed at the end.
# Usage: package_test.sh [<path of a .deb built for this release>]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
started=$(date +%s)
say() { echo "package_test: $*" >&2; }

deb=${1:-}
if [ -z "$deb" ]; then deb=$(bash scripts/package.sh | tail -n 1); fi
[ -f "$deb" ] || { say "no package at '$deb'"; exit 1; }
# The fake Cast device is a test program, built alone in a tree of its own (with the package build's flags,
# so the compiler cache has most of it).
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-device -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_BENCH=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >&2
cmake --build build-device -j "${QUILLORA_JOBS:-$(nproc)}" --target fake_cast_device_server >&2
device=build-device/tests/cast_helper/fake_cast_device_server

. /etc/os-release
suite=$VERSION_CODENAME
work=$(mktemp -d /var/tmp/quillora-package-test.XXXXXX)
root=$work/root
# The root's mounts live only in the namespaces debian_root.sh enters, so nothing of the machine is under it.
trap 'rm -rf "$work"' EXIT
say "a fresh $suite root"
bash scripts/debian_root.sh create "$root" "$suite" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; exit 1; }
in_root() { bash "$src/scripts/debian_root.sh" enter "$root" env DEBIAN_FRONTEND=noninteractive "$@"; }

name=$(dpkg-deb -f "$deb" Package)
cp "$deb" "$root/root/"
in_root apt-get update -q >&2
say "apt-get install ./$(basename "$deb") (alone)"
in_root apt-get install -y -q "/root/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log" >&2; say "the package does not install alone"; exit 1; }
in_root dpkg-query -W -f='${Status}\n' "$name" | grep -q "install ok installed"
in_root dpkg -L "$name" >"$work/files"
say "installed $(wc -l <"$work/files") paths; $(grep -c '^Setting up' "$work/install.log") packages set up"
# On a desktop without Xwayland (sway does not pull it in) the host is a Wayland client: the package alone
# brings Qt's Wayland platform plugin.
in_root sh -c 'ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so' >/dev/null 2>&1 ||
  { say "the package does not bring Qt's Wayland platform plugin"; exit 1; }

# The test rig: Xvfb and the X tools the test reads windows with, the simulated phone's cryptography, the
# session and accessibility buses, and ip for the test's own network namespaces.
in_root apt-get install -y -q --no-install-recommends xvfb x11-utils xdotool python3 python3-cryptography \
  dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 iproute2 >"$work/rig.log" 2>&1 ||
  { tail -30 "$work/rig.log" >&2; exit 1; }
mkdir -p "$root/opt/quillora-test/tests"
cp -a tests/e2e tests/app tests/packaging tests/support "$root/opt/quillora-test/tests/"
cp "$device" "$root/opt/quillora-test/"
say "the installed host, end to end"
in_root QUILLORA_HOST_BIN=/usr/bin/QuilloraHost QUILLORA_EXPECT_EXEC=/usr/bin/QuilloraHost \
  QUILLORA_FAKE_CAST_DEVICE=/opt/quillora-test/fake_cast_device_server \
  QUILLORA_SOURCE_DIR=/opt/quillora-test \
  python3 /opt/quillora-test/tests/packaging/test_installed_host.py -v

say "apt-get remove $name"
in_root apt-get remove -y -q "$name" >"$work/remove.log" 2>&1 || { tail -20 "$work/remove.log" >&2; exit 1; }
left=()
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -L "$root$path" ] || [ -f "$root$path" ]; then
    left+=("$path")
  elif [ -d "$root$path" ] && ! in_root dpkg-query -S "$path" >/dev/null 2>&1; then
    left+=("$path/")  # a folder of this package alone, still there
  fi
done <"$work/files"
if [ ${#left[@]} -gt 0 ]; then
  say "left behind by apt-get remove: ${left[*]}"
  exit 1
fi
say "passed on Debian $VERSION_ID ($suite) in $(( $(date +%s) - started )) s: $(basename "$deb") $(du -h "$deb" | cut -f1)"
