"""A GTK4 window on Wayland that prints every input event it receives, one line each, and serves the clipboard.

Lines: "ready"; "key press|release <keyval hex> <modifier state hex> <character or ->"; "motion <x> <y>" (with
QUILLORA_OBSERVER_TIMES=1 followed by the CLOCK_MONOTONIC seconds it was handled at); "enter <x> <y>" (the pointer
came into the window);
"button press|release <n> <x> <y>"; "scroll <dx> <dy>"; "active 1|0" (the window gained or lost the keyboard focus); "clip <text>" (the answer to
"paste").
Commands on standard input: "copy <text>" puts the text on the clipboard, "paste" reads it; "animate 1|0" starts
or stops the animated square (answered "animating 1|0"); "animate square" animates the square alone and "animate
whole" the whole window, each in a new grey on every frame (answered "animating 1"): a black and white flicker at
the compositor's refresh is the same picture at every second refresh, so a capture at half that rate sees it still.
The window paints known colours for capture tests: its four quarters red, green, blue and yellow (BLOCKS), and
while animating, a square (SQUARE) that turns black and white on every frame the compositor draws; with
QUILLORA_OBSERVER_TIMES=1 each animated frame also paints its number in COUNTER_BITS black or white cells along the
bottom left (COUNTER_CELL pixels each, least significant first) and prints "drawn <n> <CLOCK_MONOTONIC seconds>".
With QUILLORA_OBSERVER_ENTRY=<text> a text entry holding that text, with its cursor at the end, sits at the top
of the window and has the keyboard focus.
With QUILLORA_OBSERVER_WIRE=<file> the window's Wayland traffic (WAYLAND_DEBUG=client) goes to that file, so a
test can tell input the window's connection received from input GTK handed on.
Run with GDK_BACKEND=wayland GSK_RENDERER=cairo and Debian's python3 (gi).
"""
import os
import sys
import time



# (x, y, width, height, (r, g, b)) in window pixels of the 1280x720 window.
BLOCKS = [(0, 0, 640, 360, (255, 0, 0)), (640, 0, 640, 360, (0, 255, 0)),
          (0, 360, 640, 360, (0, 0, 255)), (640, 360, 640, 360, (255, 255, 0))]
SQUARE = (928, 508, 64, 64)
COUNTER_BITS, COUNTER_CELL, COUNTER_X, COUNTER_ABOVE_BOTTOM = 16, 24, 48, 72


def out(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def main():
    wire = os.environ.get("QUILLORA_OBSERVER_WIRE")
    if wire:
        # libwayland reads WAYLAND_DEBUG when GTK connects, and writes it to standard error.
        fd = os.open(wire, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(fd, 2)
        os.close(fd)
        os.environ["WAYLAND_DEBUG"] = "client"
    # Here, not at the top: the benchmarks read this module's constants without a display.
    import gi
    gi.require_version("Gtk", "4.0")
    gi.require_version("Gdk", "4.0")
    from gi.repository import Gdk, GLib, Gtk

    app = Gtk.Application(application_id=None)

    def activate(app):
        win = Gtk.ApplicationWindow(application=app, title="Quillora observer")
        win.set_default_size(1280, 720)
        area = Gtk.DrawingArea()
        area.set_focusable(True)
        area.set_can_focus(True)
        entry_text = os.environ.get("QUILLORA_OBSERVER_ENTRY")
        entry = None
        if entry_text is not None:
            entry = Gtk.Entry()
            entry.set_text(entry_text)
            area.set_vexpand(True)
            box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
            box.append(entry)
            box.append(area)
            win.set_child(box)
        else:
            win.set_child(area)
        focus = entry or area
        anim = {"on": False, "frame": 0, "mode": "1"}
        times = os.environ.get("QUILLORA_OBSERVER_TIMES") == "1"

        def draw(_area, cr, width, height):
            for x, y, w, h, (r, g, b) in BLOCKS:
                cr.set_source_rgb(r / 255, g / 255, b / 255)
                cr.rectangle(x, y, w, h)
                cr.fill()
            if anim["on"] and anim["mode"] != "1":
                # Consecutive frames' greys are far apart; none repeats within 256 frames.
                v = (anim["frame"] * 97 % 256) / 255
                cr.set_source_rgb(v, v, v)
                cr.rectangle(*(SQUARE if anim["mode"] == "square" else (0, 0, width, height)))
                cr.fill()
                if times:
                    out("drawn", anim["frame"], "%.6f" % time.monotonic())
            elif anim["on"]:
                v = anim["frame"] % 2
                cr.set_source_rgb(v, v, v)
                cr.rectangle(*SQUARE)
                cr.fill()
                if times:
                    n = anim["frame"]
                    for bit in range(COUNTER_BITS):
                        v = (n >> bit) & 1
                        cr.set_source_rgb(v, v, v)
                        cr.rectangle(COUNTER_X + bit * COUNTER_CELL, height - COUNTER_ABOVE_BOTTOM, COUNTER_CELL,
                                     COUNTER_CELL)
                        cr.fill()
                    out("drawn", n, "%.6f" % time.monotonic())

        area.set_draw_func(draw)

        def tick(_widget, _clock):
            if not anim["on"]:
                return GLib.SOURCE_REMOVE
            anim["frame"] += 1
            area.queue_draw()
            return GLib.SOURCE_CONTINUE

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
        # The pointer's arrival from elsewhere (another output, say) is an enter, which GTK reports as no motion.
        motion.connect("enter", lambda _c, x, y: out("enter", "%.1f" % x, "%.1f" % y))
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
            elif verb == "animate":
                on = arg in ("1", "square", "whole")
                if on and not anim["on"]:
                    area.add_tick_callback(tick)
                anim["on"] = on
                if on:
                    anim["mode"] = arg
                area.queue_draw()
                out("animating", 1 if on else 0)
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

        def mapped(*_):
            focus.grab_focus()
            if entry is not None:
                entry.set_position(-1)
            check()

        win.connect("map", mapped)
        win.connect("notify::fullscreened", check)
        win.connect("notify::is-active", lambda w, _p: (out("active", 1 if w.is_active() else 0), check()))
        GLib.timeout_add(5000, say_ready)
        win.fullscreen()
        win.present()

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
