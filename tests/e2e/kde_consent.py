"""Answers KDE's "Remote control requested" dialog (xdg-desktop-portal-kde) over AT-SPI, as a user would.

    kde_consent.py allow|allow-remember|refuse [timeout seconds]
    kde_consent.py dump [timeout seconds]

allow: presses "Share", with "Allow restoring on future sessions" off where the dialog shows it; allow-remember: first ticks "Allow restoring on future sessions";
refuse: presses the refusing one. Exits 0 once it answered, 1 when no dialog showed up in time. dump prints the
accessible tree of every application once the dialog shows. The portal's backend must run with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 (Qt offers its tree only to a known screen reader otherwise). Run with
Debian's python3 (gi, Atspi) on the session's bus.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from portal_consent import dump, find, find_all, pressable, press, same  # noqa: E402

TITLE = "remote control requested"
REMEMBER = "allow restoring on future sessions"
ALLOW = ("allow", "share", "ok")
REFUSE = ("deny", "cancel", "reject")


def dialog():
    """The dialog's window, by its title or by a node that carries the title (Kirigami puts it in a label)."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            for j in range(app.get_child_count()):
                w = app.get_child_at_index(j)
                if w is None:
                    continue
                if same(w.get_name(), TITLE) or find(w, lambda n: same(n.get_name(), TITLE)) is not None:
                    return w
        except gi.repository.GLib.Error:
            continue
    return None


def button(w, labels):
    for n in find_all(w, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and pressable(n)):
        name = (n.get_name() or "").replace("&", "").replace("_", "").strip()
        if any(same(name, l) for l in labels):
            return n
    return None


def remember_box(w):
    for n in find_all(w, lambda n: same(n.get_name(), REMEMBER)):
        if n.get_role() in (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON) and pressable(n):
            return n
    return None


def checked(n):
    return n.get_state_set().contains(Atspi.StateType.CHECKED)


def main():
    how = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.time() + timeout
    while time.time() < deadline:
        w = dialog()
        if w is None:
            time.sleep(0.05)
            continue
        if how == "dump":
            time.sleep(0.5)
            dump(w)
            return 0
        if how in ("allow", "allow-remember"):
            go = button(w, ALLOW)
            box = remember_box(w)
            if go is None:
                time.sleep(0.05)
                continue
            want = how == "allow-remember"
            if want and box is None:
                print("the dialog offers no restoring")
                return 1
            # The box is shown (ticked) only when the session asked to persist.
            if box is not None and checked(box) != want:
                press(box)
                while checked(box) != want:
                    if time.time() > deadline:
                        print("the check box did not follow")
                        return 1
                    time.sleep(0.02)
        else:
            go = button(w, REFUSE)
            if go is None:
                time.sleep(0.05)
                continue
        press(go)
        print("answered")
        return 0
    print("no dialog")
    return 1


if __name__ == "__main__":
    sys.exit(main())
