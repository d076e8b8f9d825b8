"""Presses a push button (or toggles a check box) of the running Quillora Host through AT-SPI, as
assistive technology would.

Usage: atspi_press.py <button name> [<window title>]. Waits up to 10 s (or $ATSPI_PRESS_SECONDS) for the button
to be exposed; exits 0 once its default action ran, 1 when no such button showed up.
"""
import os
import sys
import time

import pyatspi


def find(node, role, name, depth=0):
    roles = role if isinstance(role, tuple) else (role,)
    if node is None or depth > 30:
        return None
    try:
        if node.getRole() in roles and node.name == name:
            return node
        for child in node:
            hit = find(child, role, name, depth + 1)
            if hit is not None:
                return hit
    except Exception:  # a node that went away while it was walked
        return None
    return None


def main():
    button, title = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
    deadline = time.time() + float(os.environ.get("ATSPI_PRESS_SECONDS", "10"))
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.name != "Quillora Host":
                continue
            scope = find(app, pyatspi.ROLE_FRAME, title) if title else app
            hit = find(scope, (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX), button)
            if hit is not None:
                hit.queryAction().doAction(0)
                return 0
        time.sleep(0.1)
    print("no button %r%s" % (button, " in %r" % title if title else ""), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
