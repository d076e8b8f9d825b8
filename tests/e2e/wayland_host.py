"""The real host on a headless GNOME session (gnome_session.GnomeSession), as the desktop would start it, and
phones paired with it: shared by the Wayland end-to-end tests and benchmarks."""
import os
import subprocess
import time

import hostproc
from phone import Phone


def start_host(session, windows=("Quillora Host", "Set up Quillora Host")):
    """The host as the desktop starts it (hostproc.Host in the session), listening, with the windows a first
    start shows closed (no tray here: the menu as a window; the grants' wizard, where a grant is missing), so
    that they neither cover the observer window nor take the focus from it."""
    host = hostproc.Host(session=session)
    host.wait_listening()
    for title in windows:
        host.close_window(title)
    return host


def wait_window(session, title, timeout=10):
    """Waits until one of the host's (Xwayland) windows of that title shows; False after timeout."""
    env = dict(os.environ, DISPLAY=session.env["DISPLAY"], XAUTHORITY=session.env["XAUTHORITY"])
    deadline = time.time() + timeout
    while True:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           capture_output=True, timeout=10)
        if r.stdout.split():
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.05)


def pair(session, host, name):
    p = Phone(name=name)
    p.connect()
    p.pair(host.pairing_code)
    host.close_window("Pair a phone")
    p.close()
    return p
