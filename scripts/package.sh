#!/usr/bin/env bash
# Builds the Debian package of QuilloraHost for the Debian release this machine runs (a package built on 12
# links 12's libraries and does not install on 13), checks it with lintian, and prints the .deb's path last.
# Like the other scripts it installs what it needs first. Its build tree is build-deb/ (installed to /usr,
# without the tests, the benchmarks or the queue checks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
. /etc/os-release

# What the programs load or call at run time, which dpkg-shlibdeps cannot see from their links (libavcodec and
# libavutil opened by the encoders, the sidecar's GStreamer plugins), per release from the setup's table.
. scripts/release_packages.sh
if ! quillora_release_packages /etc/os-release; then
  echo "package: ${PRETTY_NAME:-this system} is not one of $QUILLORA_SUPPORTED_RELEASES" >&2
  exit 1
fi
runtime_depends=("${QUILLORA_RUNTIME_DEPENDS[@]}")
runtime_recommends=("${QUILLORA_RUNTIME_RECOMMENDS[@]}")
join() { local IFS=,; echo "$*" | sed 's/,/, /g'; }

jobs=${QUILLORA_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# The compile flags of scripts/build.sh (so the shared compiler cache serves both), line tables only: the
# package's programs are stripped. Relocations are read-only and bound at start, as Debian builds them.
flags="-O2 -g1 -DNDEBUG"
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUILLORA_TESTS=OFF -DQUILLORA_BENCH=OFF -DQUILLORA_QUEUE_CHECKS=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" \
  -DQUILLORA_DEB_RUNTIME_DEPENDS="$(join "${runtime_depends[@]}")" \
  -DQUILLORA_DEB_RECOMMENDS="$(join "${runtime_recommends[@]}")" >&2
cmake --build build-deb -j "$jobs" >&2
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB >&2)
deb=$(ls "$PWD"/build-deb/*.deb)
echo "package: $(du -h "$deb" | cut -f1) $(dpkg-deb -f "$deb" Depends)" >&2
# Lintian's verdict; an error (E:) fails the build of the package.
verdict=$(lintian "$deb" 2>&1 || true)
[ -z "$verdict" ] || echo "$verdict" >&2
if grep -q '^E: ' <<<"$verdict"; then
  echo "package: lintian reports errors" >&2
  exit 1
fi
echo "$deb"
