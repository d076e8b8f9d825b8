"""What the glass-to-glass benches share: the X screen they repaint at known times, the colours they paint
(each told apart by one bit per channel), the tie between a page's clock and this process's, and percentiles."""
import ctypes
import ctypes.util
import random
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
_x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 4 + [ctypes.c_int] * 2

# (colour class, RGB): the class has a bit for each channel above half.
COLOURS = [(4, 0xE01010), (2, 0x10E010), (1, 0x1010E0), (7, 0xF0F0F0), (0, 0x101010), (6, 0xE0E010)]


class Screen:
    def __init__(self, display):
        self.dpy = _x.XOpenDisplay(display.encode())
        self.root = _x.XDefaultRootWindow(self.dpy)
        _x.XWarpPointer(self.dpy, 0, self.root, 0, 0, 0, 0, 2, 2)  # the pointer out of the sampled spot

    def fill(self, rgb):
        """Paints the whole screen; the monotonic time once the X server has done it."""
        _x.XSetWindowBackground(self.dpy, self.root, rgb)
        _x.XClearWindow(self.dpy, self.root)
        _x.XSync(self.dpy, 0)
        return time.monotonic()


def page_clock_offset(b, n=40):
    """Seconds to add to the page's performance.now()/1000 to get this script's monotonic time, and the
    round trip of the reading it rests on."""
    best = None
    for _ in range(n):
        t0 = time.monotonic()
        p = b.value("performance.now()")
        t1 = time.monotonic()
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, (t0 + t1) / 2 - p / 1000.0)
    return best[1], best[0]


def percentile(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * q))] if v else None


def paint_changes(screen, changes, on_change=None):
    """Fills the screen with a new colour `changes` times; returns (colour key, when it was done) each.
    on_change, when given, is called right after each change."""
    painted, prev = [], None
    for _ in range(changes):
        key, rgb = random.choice([c for c in COLOURS if c[0] != prev])
        prev = key
        painted.append((key, screen.fill(rgb)))
        if on_change:
            on_change()
        # Off the capture's and the page's frame rhythm, so their phases are sampled evenly.
        time.sleep(random.uniform(0.6, 0.9))
    return painted
