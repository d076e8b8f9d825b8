#!/usr/bin/env bash
# Installs playwright-core next to this script (never globally); the tests run the system's Chromium with it.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm install --no-audit --no-fund --loglevel=error >&2
fi
