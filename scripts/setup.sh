#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Safe to run again. It leaves the
# system's services alone: the tests start their own daemons in namespaces of their own.
set -euo pipefail

# The package names differ between releases (clang's runtime, the libav sonames): one table for all of them.
. "$(dirname "$0")/release_packages.sh"
if ! quillora_release_packages /etc/os-release; then
  echo "setup: this is $(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-an unknown system}" || echo "an unknown system"); setup supports $QUILLORA_SUPPORTED_RELEASES only" >&2
  exit 1
fi
PACKAGES=("${QUILLORA_BUILD_PACKAGES[@]}")

# npm comes with Node.js where a machine has one from elsewhere; on plain Debian 12 it is a package of its own.
if ! command -v npm >/dev/null; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser tests drive the system's Chromium with playwright-core from npm. The end-to-end tests run in
# network namespaces without the registry, so it is installed here, beside the tests, never globally.
bash "$(dirname "$0")/../tests/e2e/browser/install.sh"
