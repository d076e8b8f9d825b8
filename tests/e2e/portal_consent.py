"""Answers the desktop portal's "Remote desktop" consent dialog over AT-SPI, as a user would.

    portal_consent.py allow|allow-all|refuse [timeout seconds]
    portal_consent.py dump [timeout seconds]

allow: turns on "Allow remote interaction" and presses "Share"; allow-all: first ticks every monitor too (43:
the rows of the "Entire Screen" list, the primary one preselected; 48: a toggle button per monitor under
"_Display", none on at first where there are several, so allow turns the primary one on there); refuse:
presses "Cancel". Exits 0 once it
answered, 1 when no dialog showed up in time. dump prints the dialog's accessible tree once it shows. Run with
Debian's python3 (gi, Atspi) on the session's bus.

The dialog differs between GNOME releases, so names are matched without regard to letter case and only a node
that can be pressed is pressed:
- portal-gnome 43 (Debian 12): the window "Remote desktop", one check box "Allow remote interaction";
- portal-gnome 48 (Debian 13): the window "Remote Desktop", "Allow Remote Interaction" twice (a list row that
  has no action, and the check box inside it), and a "Remember This Selection" switch, left off.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "remote desktop"
INTERACTION = "allow remote interaction"
TOGGLES = {Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON} | (
    {Atspi.Role.SWITCH} if hasattr(Atspi.Role, "SWITCH") else set())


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


def find_all(node, pred, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > 40:
        return out
    try:
        if pred(node):
            out.append(node)
        n = node.get_child_count()
    except gi.repository.GLib.Error:
        return out
    for i in range(n):
        try:
            find_all(node.get_child_at_index(i), pred, depth + 1, out)
        except gi.repository.GLib.Error:
            continue
    return out


def same(a, b):
    return (a or "").casefold() == b.casefold()


def named(role, name):
    return lambda n: n.get_role() == role and same(n.get_name(), name)


def pressable(n):
    try:
        action = n.get_action_iface()
        return action is not None and action.get_n_actions() > 0
    except gi.repository.GLib.Error:
        return False


def interaction_box(w):
    """The "Allow remote interaction" control that takes a press (48 also names the row around it so)."""
    for n in find_all(w, lambda n: same(n.get_name(), INTERACTION)):
        if n.get_role() in TOGGLES and pressable(n):
            return n
    return None


def button(label):
    """A push button by its label (GTK 4.8 names a button "_Share Share": its mnemonic text and its label)."""
    def pred(n):
        if n.get_role() != Atspi.Role.PUSH_BUTTON:
            return False
        if same((n.get_name() or "").replace("_", "").split(" ")[-1], label):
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
                if w is not None and same(w.get_name(), TITLE):
                    return w
        except gi.repository.GLib.Error:
            continue
    return None


def press(node):
    action = node.get_action_iface()
    if action is None or action.get_n_actions() < 1:
        return False
    return action.do_action(0)


def turned_on(n):
    states = n.get_state_set()
    return states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)


def monitor_toggles(w):
    """48: the monitors as toggle buttons under "_Display", the primary one first; none on at first when there
    are several. [] on a dialog without them."""
    shown = find(w, lambda n: n.get_role() == Atspi.Role.PANEL and same((n.get_name() or "").replace("_", ""),
                                                                         "display"))
    return (shown and find_all(shown, lambda n: n.get_role() == Atspi.Role.TOGGLE_BUTTON and pressable(n))) or []


def press_monitors(toggles, deadline):
    for t in toggles:
        if not turned_on(t):
            press(t)
    while not all(turned_on(t) for t in toggles):
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def select_primary_monitor(w, deadline):
    """What 43 preselects: where 48 shows monitors and none is on, the primary one is turned on."""
    toggles = monitor_toggles(w)
    if toggles and not any(turned_on(t) for t in toggles):
        return press_monitors(toggles[:1], deadline)
    return True


def press_every_monitor(w, deadline):
    """48: turns each monitor's toggle button on. None when the dialog has no such buttons."""
    toggles = monitor_toggles(w)
    if not toggles:
        return None
    return press_monitors(toggles, deadline)


def select_every_monitor(w, deadline):
    """Selects each monitor of the dialog; False when the dialog does not take it in time."""
    pressed = press_every_monitor(w, deadline)
    if pressed is not None:
        return pressed
    # 43: the rows of the "Entire Screen" list, the primary one selected at first.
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


def dump(node, depth=0):
    try:
        states = [s.value_nick for s in (Atspi.StateType.CHECKED, Atspi.StateType.PRESSED, Atspi.StateType.SELECTED,
                                         Atspi.StateType.FOCUSED)
                  if node.get_state_set().contains(s)]
        print("%s%s %r actions=%d %s" % ("  " * depth, node.get_role_name(), node.get_name(),
                                         node.get_action_iface().get_n_actions() if pressable(node) else 0,
                                         ",".join(states)))
        for i in range(node.get_child_count()):
            dump(node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error as e:
        print("%s(%s)" % ("  " * depth, e))


def main():
    if sys.argv[1] == "dump":
        deadline = time.time() + (float(sys.argv[2]) if len(sys.argv) > 2 else 20)
        while time.time() < deadline:
            w = dialog()
            if w is not None:
                time.sleep(0.5)  # its rows fill in after the window shows
                dump(w)
                return 0
            time.sleep(0.05)
        print("no dialog")
        return 1
    allow = sys.argv[1] in ("allow", "allow-all")
    every = sys.argv[1] == "allow-all"
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    deadline = time.time() + timeout
    while time.time() < deadline:
        w = dialog()
        if w is not None:
            if allow:
                box = interaction_box(w)
                share = find(w, button("Share"))
                if box is None or share is None:
                    time.sleep(0.05)
                    continue
                if every and not select_every_monitor(w, deadline):
                    print("the monitors could not all be selected")
                    return 1
                if not every and not select_primary_monitor(w, deadline):
                    print("the primary monitor could not be selected")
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
