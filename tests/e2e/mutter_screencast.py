"""One frame of the headless GNOME session's monitor as the compositor shows it, X and Wayland windows alike,
through mutter's own screen cast (org.gnome.Mutter.ScreenCast) and GStreamer's pipewiresrc: independent of
the host's capture.

    frame = grab(session.env)       # frame.pixel(x, y) -> (r, g, b)

Run as a program in the session's environment (`mutter_screencast.py <file>`) it writes the frame as raw RGB
after a first line with its width and height.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


class Frame:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])


def grab(env, timeout=30):
    with tempfile.NamedTemporaryFile(suffix=".rgb") as f:
        r = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "mutter_screencast.py"), f.name], env=env,
                           capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("mutter's screen cast failed: %s" % (r.stdout + r.stderr).decode()[-2000:])
        data = f.read()
    head, _, rgb = data.partition(b"\n")
    w, h = (int(v) for v in head.split())
    return Frame(w, h, rgb)


def _grab_to(path):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name = "org.gnome.Mutter.ScreenCast"

    def call(obj, iface, method, args, ret):
        return bus.call_sync(name, obj, iface, method, args, GLib.VariantType(ret), 0, 10000, None).unpack()

    (session,) = call("/org/gnome/Mutter/ScreenCast", name, "CreateSession", GLib.Variant("(a{sv})", ({},)), "(o)")
    # Without the pointer: only the windows' pixels count.
    (stream,) = call(session, name + ".Session", "RecordMonitor",
                     GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})), "(o)")
    loop = GLib.MainLoop()
    node = []

    def added(_conn, _sender, _path, _iface, _signal, params):
        node.append(params.unpack()[0])
        loop.quit()

    bus.signal_subscribe(None, name + ".Stream", "PipeWireStreamAdded", stream, None, 0, added)
    call(session, name + ".Session", "Start", None, "()")
    GLib.timeout_add(10000, loop.quit)
    loop.run()
    try:
        if not node:
            return "no PipeWire stream"
        (params,) = call(stream, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (name + ".Stream", "Parameters")), "(v)")
        w, h = params["size"]
        # The stream's first buffer is the whole monitor as it is now.
        raw = path + ".raw"
        r = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % node[0], "num-buffers=1", "!",
                            "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + raw],
                           timeout=20, capture_output=True)
        if r.returncode != 0:
            return "gst-launch: " + r.stderr.decode()[-1000:]
        with open(raw, "rb") as f:
            rgb = f.read()
        os.unlink(raw)
        if len(rgb) != w * h * 3:
            return "a frame of %d bytes for %dx%d" % (len(rgb), w, h)
        with open(path, "wb") as f:
            f.write(b"%d %d\n" % (w, h) + rgb)
        return None
    finally:
        call(session, name + ".Session", "Stop", None, "()")


if __name__ == "__main__":
    err = _grab_to(sys.argv[1])
    if err:
        sys.exit(err)
