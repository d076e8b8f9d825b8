"""A GTK4 window on Wayland that prints every input event it receives, one line each, and serves the clipboard.

Lines: "ready"; "key press|release <keyval hex> <modifier state hex> <character or ->"; "motion <x> <y>" (with
QUILLORA_OBSERVER_TIMES=1 followed by the CLOCK_MONOTONIC seconds it was handled at);
"button press|release <n> <x> <y>"; "scroll <dx> <dy>"; "active 1|0" (the window gained or lost the keyboard focus); "clip <text>" (the answer to
"paste").
Commands on standard input: "copy <text>" puts the text on the clipboard, "paste" reads it.
Run with GDK_BACKEND=wayland GSK_RENDERER=cairo and Debian's python3 (gi).
"""
import os
import sys
import time

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def out(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def main():
    app = Gtk.Application(application_id=None)

    def activate(app):
        win = Gtk.ApplicationWindow(application=app, title="Quillora observer")
        win.set_default_size(1280, 720)
        area = Gtk.DrawingArea()
        area.set_focusable(True)
        area.set_can_focus(True)
        win.set_child(area)

        keys = Gtk.EventControllerKey()

        def key(_c, keyval, _code, state, pressed):
            ch = chr(Gdk.keyval_to_unicode(keyval)) if Gdk.keyval_to_unicode(keyval) > 0x20 else "-"
            out("key", "press" if pressed else "release", "0x%x" % keyval, "0x%x" % int(state), ch)
            return True

        keys.connect("key-pressed", lambda c, kv, code, st: key(c, kv, code, st, True))
        keys.connect("key-released", lambda c, kv, code, st: key(c, kv, code, st, False))
        win.add_controller(keys)

        motion = Gtk.EventControllerMotion()
        if os.environ.get("QUILLORA_OBSERVER_TIMES") == "1":
            motion.connect("motion", lambda _c, x, y: out("motion", "%.1f" % x, "%.1f" % y, "%.6f" % time.monotonic()))
        else:
            motion.connect("motion", lambda _c, x, y: out("motion", "%.1f" % x, "%.1f" % y))
        area.add_controller(motion)

        click = Gtk.GestureClick()
        click.set_button(0)
        click.connect("pressed", lambda g, _n, x, y: out("button", "press", g.get_current_button(), "%.1f" % x,
                                                         "%.1f" % y))
        click.connect("released", lambda g, _n, x, y: out("button", "release", g.get_current_button(),
                                                          "%.1f" % x, "%.1f" % y))
        area.add_controller(click)

        scroll = Gtk.EventControllerScroll(flags=Gtk.EventControllerScrollFlags.BOTH_AXES)
        scroll.connect("scroll", lambda _c, dx, dy: (out("scroll", "%g" % dx, "%g" % dy), True)[1])
        area.add_controller(scroll)

        clipboard = win.get_display().get_clipboard()

        def pasted(cb, result):
            try:
                text = cb.read_text_finish(result)
            except GLib.Error:
                text = None
            out("clip", text if text is not None else "")

        def command(source, _cond):
            line = source.readline()
            if not line:
                app.quit()
                return False
            verb, _, arg = line.rstrip("\n").partition(" ")
            if verb == "copy":
                clipboard.set(arg)
                out("copied")
            elif verb == "paste":
                clipboard.read_text_async(None, pasted)
            return True

        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda ch, cond: command(sys.stdin, cond))

        # Ready once the window covers the monitor and has the keyboard focus (on a loaded machine both come
        # a while after the window maps), or after 5 s whatever the state.
        readiness = {"said": False}

        def say_ready():
            if not readiness["said"]:
                readiness["said"] = True
                out("ready")
            return False

        def check(*_):
            if win.get_mapped() and win.is_fullscreen() and win.is_active():
                GLib.timeout_add(100, say_ready)

        win.connect("map", lambda *_: (area.grab_focus(), check()))
        win.connect("notify::fullscreened", check)
        win.connect("notify::is-active", lambda w, _p: (out("active", 1 if w.is_active() else 0), check()))
        GLib.timeout_add(5000, say_ready)
        win.fullscreen()
        win.present()

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
