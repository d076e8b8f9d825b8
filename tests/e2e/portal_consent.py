"""Answers the desktop portal's "Remote desktop" consent dialog over AT-SPI, as a user would.

    portal_consent.py allow|allow-all|refuse [timeout seconds]

allow: turns on "Allow remote interaction" and presses "Share"; allow-all: first ticks every monitor of the
"Entire Screen" list too (the dialog preselects the primary one); refuse: presses "Cancel". Exits 0 once it
answered, 1 when no dialog showed up in time. Run with Debian's python3 (gi, Atspi) on the session's bus.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "Remote desktop"


def find(node, pred, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if pred(node):
            return node
        n = node.get_child_count()
    except gi.repository.GLib.Error:
        return None
    for i in range(n):
        try:
            hit = find(node.get_child_at_index(i), pred, depth + 1)
        except gi.repository.GLib.Error:
            continue
        if hit is not None:
            return hit
    return None


def named(role, name):
    return lambda n: n.get_role() == role and (n.get_name() or "") == name


def button(label):
    """A push button by its label (GTK 4.8 names a button "_Share Share": its mnemonic text and its label)."""
    def pred(n):
        if n.get_role() != Atspi.Role.PUSH_BUTTON:
            return False
        if (n.get_name() or "").replace("_", "").split(" ")[-1] == label:
            return True
        return find(n, named(Atspi.Role.LABEL, label)) is not None
    return pred


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            for j in range(app.get_child_count()):
                w = app.get_child_at_index(j)
                if w is not None and (w.get_name() or "") == TITLE:
                    return w
        except gi.repository.GLib.Error:
            continue
    return None


def press(node):
    action = node.get_action_iface()
    if action is None or action.get_n_actions() < 1:
        return False
    return action.do_action(0)


def select_every_monitor(w, deadline):
    """Selects each row of the monitor list; False when the list does not take it in time."""
    screens = find(w, named(Atspi.Role.PANEL, "Entire Screen"))
    listbox = screens and find(screens, lambda n: n.get_role() == Atspi.Role.LIST)
    if listbox is None:
        return False
    rows = [listbox.get_child_at_index(i) for i in range(listbox.get_child_count())]
    sel = listbox.get_selection_iface()
    while True:
        missing = [i for i, r in enumerate(rows) if not r.get_state_set().contains(Atspi.StateType.SELECTED)]
        if not missing:
            return True
        if time.time() > deadline:
            return False
        for i in missing:
            sel.select_child(i)
        time.sleep(0.05)


def main():
    allow = sys.argv[1] in ("allow", "allow-all")
    every = sys.argv[1] == "allow-all"
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.time() + timeout
    while time.time() < deadline:
        w = dialog()
        if w is not None:
            if allow:
                box = find(w, named(Atspi.Role.CHECK_BOX, "Allow remote interaction"))
                share = find(w, button("Share"))
                if box is None or share is None:
                    time.sleep(0.05)
                    continue
                if every and not select_every_monitor(w, deadline):
                    print("the monitors could not all be selected")
                    return 1
                if not box.get_state_set().contains(Atspi.StateType.CHECKED):
                    press(box)
                    while not box.get_state_set().contains(Atspi.StateType.CHECKED):
                        if time.time() > deadline:
                            print("the check box did not turn on")
                            return 1
                        time.sleep(0.02)
                press(share)
            else:
                cancel = find(w, button("Cancel"))
                if cancel is None:
                    time.sleep(0.05)
                    continue
                press(cancel)
            print("answered")
            return 0
        time.sleep(0.05)
    print("no dialog")
    return 1


if __name__ == "__main__":
    sys.exit(main())
