"""GNOME's display configuration (org.gnome.Mutter.DisplayConfig) from the command line, in a session's
environment:

    display_config.py state          # "layout <1 logical|2 physical>", then "monitor <x> <y> <w> <h> <scale>" each
    display_config.py scales         # the scales the first monitor's current mode offers, one a line
    display_config.py set <scale>    # every monitor at that scale, left to right, the first primary (method 1:
                                     # temporary, no dialog)
Run with Debian's python3 (gi).
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"


def proxy():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus


def call(method, args=None):
    bus = proxy()
    r = bus.call_sync(NAME, PATH, NAME, method, args, None, Gio.DBusCallFlags.NONE, 10000, None)
    return r.unpack()


def current_modes(monitors):
    """(connector, mode id, width, height, supported scales) of each monitor's current mode."""
    out = []
    for (connector, _vendor, _product, _serial), modes, _props in monitors:
        for mode_id, w, h, _refresh, _preferred, scales, mprops in modes:
            if mprops.get("is-current"):
                out.append((connector, mode_id, w, h, scales))
    return out


def main(argv):
    serial, monitors, logical, props = call("GetCurrentState")
    physical = props.get("layout-mode", 2) != 1
    if argv[:1] == ["state"]:
        print("layout", 2 if physical else 1)
        modes = {m[0]: m for m in current_modes(monitors)}
        for x, y, scale, _transform, _primary, mons, _p in logical:
            _c, _id, w, h, _s = modes[mons[0][0]]
            if not physical:
                w, h = round(w / scale), round(h / scale)
            print("monitor", x, y, w, h, repr(scale))
        return 0
    if argv[:1] == ["scales"]:
        for s in current_modes(monitors)[0][4]:
            print(repr(s))
        return 0
    if argv[:1] == ["set"] and len(argv) == 2:
        scale = float(argv[1])
        configs, x = [], 0
        for i, (connector, mode_id, w, h, scales) in enumerate(current_modes(monitors)):
            # A scale the mode offers, the nearest to the one asked for.
            s = min(scales, key=lambda v: abs(v - scale))
            configs.append((x, 0, s, 0, i == 0, [(connector, mode_id, {})]))
            x += w if physical else round(w / s)
        call("ApplyMonitorsConfig", GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, configs, {})))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
