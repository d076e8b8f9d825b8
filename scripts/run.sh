#!/usr/bin/env bash
# Builds and runs QuilloraHost. On a machine with no graphical session it starts a private Xvfb display,
# so the host still comes up (the phone then drives that virtual screen).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  export DISPLAY=:77
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
exec_rc=0
./build/QuilloraHost/QuilloraHost "$@" || exec_rc=$?
exit $exec_rc
