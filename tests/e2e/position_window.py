"""GTK4 Wayland windows, one full screen on each monitor, whose every pixel codes its own position: red is
x / width and green is y / height of the window (so of its monitor), blue tells the monitor (0 on the first,
255 on the second). The picture is a gradient, drawn at whatever scale the desktop gives the window.

Lines: "ready <n monitors>"; "size <monitor> <width> <height>" (logical pixels) for each window once it is full
screen; "motion <monitor> <x> <y>" for each pointer motion over a window. Standing still otherwise.
Run with GDK_BACKEND=wayland GSK_RENDERER=cairo and Debian's python3 (gi).
"""
import sys


def out(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def main():
    import gi
    gi.require_version("Gtk", "4.0")
    gi.require_version("Gdk", "4.0")
    import cairo
    from gi.repository import Gdk, Gtk

    app = Gtk.Application(application_id=None)
    windows = []
    areas = []

    def activate(app):
        monitors = Gdk.Display.get_default().get_monitors()
        n = monitors.get_n_items()
        sized = set()
        for i in range(n):
            win = Gtk.ApplicationWindow(application=app, title="Quillora positions %d" % i)
            area = Gtk.DrawingArea()
            win.set_child(area)

            def draw(_area, cr, width, height, i=i):
                # Red across, then green down added onto it; blue names the monitor.
                red = cairo.LinearGradient(0, 0, width, 0)
                red.add_color_stop_rgb(0, 0, 0, i)
                red.add_color_stop_rgb(1, 1, 0, i)
                cr.set_source(red)
                cr.paint()
                cr.set_operator(cairo.OPERATOR_ADD)
                green = cairo.LinearGradient(0, 0, 0, height)
                green.add_color_stop_rgb(0, 0, 0, 0)
                green.add_color_stop_rgb(1, 0, 1, 0)
                cr.set_source(green)
                cr.paint()

            area.set_draw_func(draw)
            areas.append(area)

            def resized(_area, w, h, i=i):
                if i not in sized:
                    sized.add(i)
                    out("size", i, w, h)

            area.connect("resize", resized)
            motion = Gtk.EventControllerMotion()
            motion.connect("motion", lambda _c, x, y, i=i: out("motion", i, "%.1f" % x, "%.1f" % y))
            area.add_controller(motion)
            win.fullscreen_on_monitor(monitors.get_item(i))
            win.present()
            windows.append(win)
        out("ready", n)

    def command(source, _cond):
        line = source.readline()
        if not line:
            return False
        if line.strip() == "redraw":  # the same pixels drawn again: the compositor has a picture to send
            for a in areas:
                a.queue_draw()
        return True

    from gi.repository import GLib
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda ch, cond: command(sys.stdin, cond))
    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
