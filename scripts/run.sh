#!/usr/bin/env bash
# Builds and runs QuilloraHost. On a machine with no graphical session it starts a private Xvfb display,
# so the host still comes up (the phone then drives that virtual screen).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xtmp=$(mktemp -d)
  trap 'kill ${xvfb:-} 2>/dev/null || true; rm -rf "$xtmp"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # -displayfd: Xvfb takes the first free display and names it once it accepts clients, so two runs (or a
  # display someone else holds) never collide.
  mkfifo "$xtmp/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$xtmp/display" 2>"$xtmp/xvfb.log" &
  xvfb=$!
  num=
  read_rc=0
  read -r -t 10 num <"$xtmp/display" || read_rc=$?
  if [ -z "$num" ]; then
    if [ "$read_rc" -gt 128 ]; then  # timed out, rather than the end of its output
      echo "run: Xvfb named no display within 10 s; its output:" >&2
    else
      echo "run: Xvfb exited without starting a display; its output:" >&2
    fi
    tail -5 "$xtmp/xvfb.log" >&2 || true
    exit 1
  fi
  export DISPLAY=":$num"
  echo "run: no graphical session, so the host runs on a private Xvfb display $DISPLAY" >&2
fi
exec_rc=0
./build/QuilloraHost/QuilloraHost "$@" || exec_rc=$?
exit $exec_rc
