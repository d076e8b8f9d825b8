"""The real host on a headless GNOME session (gnome_session.GnomeSession), as the desktop would start it, and
phones paired with it: shared by the Wayland end-to-end tests and benchmarks."""
import os
import subprocess
import time

import hostproc
from phone import Phone
import xclient


def start_host(session):
    """The host as the desktop starts it: only the session's variables, no Qt platform chosen for it."""
    keep = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
            "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE")
    os.environ.pop("QT_QPA_PLATFORM", None)
    env = {k: session.env[k] for k in keep}
    env["QT_QUICK_BACKEND"] = "software"
    host = hostproc.Host(display=False, env=env)
    host.wait_listening()
    return host


def close_window(session, host, title, timeout=10):
    """Closes the host's (Xwayland) window of that title as a user would, once it shows, so that the observer
    window gets the focus and the pointer back."""
    env = dict(os.environ, DISPLAY=session.env["DISPLAY"], XAUTHORITY=session.env["XAUTHORITY"])

    def shown():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                           capture_output=True, timeout=10)
        return [int(w) for w in r.stdout.split()]

    deadline = time.time() + timeout
    windows = shown()
    while not windows and time.time() < deadline:
        time.sleep(0.05)
        windows = shown()
    if not windows:
        raise TimeoutError("no %r window: %s" % (title, host.log()[-1500:]))
    for w in windows:
        xclient.close_window(env["DISPLAY"], w)
    # Gone before anything else maps: a window that maps while it still has the focus may be kept below it.
    while shown():
        if time.time() > deadline:
            raise TimeoutError("the %r window did not close" % title)
        time.sleep(0.05)


def pair(session, host, name):
    p = Phone(name=name)
    p.connect()
    p.pair(host.pairing_code)
    close_window(session, host, "Pair a phone")
    p.close()
    return p
