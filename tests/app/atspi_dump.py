"""What assistive technology finds in a window of the running Quillora Host, through AT-SPI.

Usage: atspi_dump.py <window title>            prints "<role>\t<name>" for each element of the window, in
                                               the tree's order, then "end"
       atspi_dump.py --names <seconds>         prints "listening", then "<role>\t<name>" of each element
                                               whose name changes, for that long
Elements are labels, headings, links, lists and their items, push buttons, check boxes and images.
"""
import os
import sys
import time

import pyatspi
from gi.repository import GLib

ROLES = {
    pyatspi.ROLE_LABEL: "label", pyatspi.ROLE_STATIC: "label", pyatspi.ROLE_HEADING: "heading",
    pyatspi.ROLE_LINK: "link", pyatspi.ROLE_LIST: "list", pyatspi.ROLE_LIST_ITEM: "list item",
    pyatspi.ROLE_PUSH_BUTTON: "push button", pyatspi.ROLE_CHECK_BOX: "check box", pyatspi.ROLE_IMAGE: "image",
}


def host():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Quillora Host":
            return app
    return None


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    for child in node:
        if child is None:
            continue
        role = ROLES.get(child.getRole())
        if role:
            out.append("%s\t%s" % (role, child.name))
        walk(child, out, depth + 1)


def dump(title):
    deadline = time.time() + float(os.environ.get("ATSPI_DUMP_SECONDS", "10"))
    while time.time() < deadline:
        app = host()
        frames = [f for f in (app or []) if f is not None and f.name == title]
        if frames:
            out = []
            walk(frames[0], out)
            if out:
                print("\n".join(out))
                print("end")
                return 0
        time.sleep(0.1)
    print("no window %r" % title, file=sys.stderr)
    return 1


def names(seconds):
    def changed(event):
        role = ROLES.get(event.source.getRole(), event.source.getRoleName())
        print("%s\t%s" % (role, event.source.name), flush=True)

    pyatspi.Registry.registerEventListener(changed, "object:property-change:accessible-name")
    GLib.timeout_add(int(seconds * 1000), pyatspi.Registry.stop)
    GLib.idle_add(lambda: print("listening", flush=True) and False)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--names":
        sys.exit(names(float(sys.argv[2])))
    sys.exit(dump(sys.argv[1]))
