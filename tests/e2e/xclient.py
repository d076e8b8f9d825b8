"""A plain X client for end-to-end tests, through libX11 with ctypes: it watches what the host's synthetic input
delivers the way an application would, and reads the server's key, button and pointer state.

    with XWatcher(display) as w:        # a focused window over the whole screen, read on its own thread
        ...                              # the host types
        w.wait_text("héllo")
    pressed_keycodes(display), pointer(display)
"""
import ctypes
import ctypes.util
import select
import threading
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
KeySym = ctypes.c_ulong

KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify = 2, 3, 4, 5, 6
ClientMessage, MappingNotify = 33, 34
KeyPressMask, KeyReleaseMask, ButtonPressMask, ButtonReleaseMask, PointerMotionMask = 1, 2, 4, 8, 64
CWOverrideRedirect, CWEventMask = 1 << 9, 1 << 11
ControlMask, Mod1Mask = 1 << 2, 1 << 3
Button1Mask = 1 << 8
AllButtonsMask = 0x1F << 8


class XKeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("root", Window), ("subwindow", Window),
                ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("keycode", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


XButtonEvent = XKeyEvent  # same layout: "button" sits where "keycode" is


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xkey", XKeyEvent), ("xclient", XClientMessageEvent),
                ("pad", ctypes.c_long * 24)]


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


_x.XInitThreads.restype = ctypes.c_int
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XDefaultScreen.argtypes = [ctypes.c_void_p]
_x.XRootWindow.restype = Window
_x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XDisplayWidth.argtypes = _x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XCreateWindow.restype = Window
_x.XCreateWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                             ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p, ctypes.c_ulong,
                             ctypes.POINTER(XSetWindowAttributes)]
_x.XMapRaised.argtypes = [ctypes.c_void_p, Window]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, KeySym]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
_x.XRefreshKeyboardMapping.argtypes = [ctypes.POINTER(XEvent)]
_x.XLookupString.argtypes = [ctypes.POINTER(XKeyEvent), ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(KeySym),
                             ctypes.c_void_p]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
_x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
_x.XQueryPointer.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                             ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                             ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                             ctypes.POINTER(ctypes.c_uint)]
_x.XInitThreads()


def _open(display):
    d = _x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError("cannot open display " + display)
    return d


def _text_of(ks):
    """The text a keysym types into a text field; empty for other keys."""
    if ks in (0xff0d, 0xff8d):
        return "\n"
    if ks == 0xff09:
        return "\t"
    if 0x20 <= ks <= 0x7e or 0xa0 <= ks <= 0xff:
        return chr(ks)
    if 0x01000100 <= ks <= 0x0110ffff:
        return chr(ks - 0x01000000)
    return ""


class XWatcher:
    def __init__(self, display):
        self.display = display
        self.dpy = _open(display)
        scr = _x.XDefaultScreen(self.dpy)
        a = XSetWindowAttributes()
        a.override_redirect = 1
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask
        root = _x.XRootWindow(self.dpy, scr)
        self.win = _x.XCreateWindow(self.dpy, root, 0, 0, _x.XDisplayWidth(self.dpy, scr),
                                    _x.XDisplayHeight(self.dpy, scr), 0, 0, 1, None,
                                    CWOverrideRedirect | CWEventMask, ctypes.byref(a))
        _x.XMapRaised(self.dpy, self.win)
        _x.XSync(self.dpy, 0)
        _x.XSetInputFocus(self.dpy, self.win, 2, 0)  # RevertToParent, CurrentTime
        self.wake = _x.XInternAtom(self.dpy, b"QUILLORA_E2E_WAKE", 0)
        _x.XKeysymToKeycode(self.dpy, 0x61)  # loads the keymap now, as applications do at start-up
        _x.XSync(self.dpy, 0)
        self.lock = threading.Condition()
        self.typed = ""
        self.keys = []  # (keysym, press, state)
        self.buttons = []  # (button, press, state)
        self._drained = 0
        self._drains = 0
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = _x.XConnectionNumber(self.dpy)
        ev = XEvent()
        buf = ctypes.create_string_buffer(16)
        ks = KeySym()
        while not self._stop:
            if _x.XPending(self.dpy) == 0:
                select.select([fd], [], [], 0.02)
                continue
            _x.XNextEvent(self.dpy, ctypes.byref(ev))
            with self.lock:
                t = ev.type
                if t == MappingNotify:
                    _x.XRefreshKeyboardMapping(ctypes.byref(ev))
                elif t in (KeyPress, KeyRelease):
                    ks.value = 0
                    _x.XLookupString(ctypes.byref(ev.xkey), buf, 16, ctypes.byref(ks), None)
                    self.keys.append((ks.value, t == KeyPress, ev.xkey.state))
                    if t == KeyPress and not ev.xkey.state & (ControlMask | Mod1Mask):
                        self.typed += _text_of(ks.value)
                elif t in (ButtonPress, ButtonRelease):
                    self.buttons.append((ev.xkey.keycode, t == ButtonPress, ev.xkey.state))
                elif t == ClientMessage and ev.xclient.message_type == self.wake:
                    self._drained = ev.xclient.l[0]
                self.lock.notify_all()

    def wait(self, pred, timeout=10):
        deadline = time.time() + timeout
        with self.lock:
            while not pred():
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.05))
            return True

    def drain(self):
        """Everything the X server delivered to this window before the call has been read."""
        other = _open(self.display)
        self._drains += 1
        want = self._drains
        ev = XEvent()
        ev.xclient.type = ClientMessage
        ev.xclient.window = self.win
        ev.xclient.message_type = self.wake
        ev.xclient.format = 32
        ev.xclient.l[0] = want
        _x.XSendEvent(other, self.win, 0, 0, ctypes.byref(ev))
        _x.XSync(other, 0)
        _x.XCloseDisplay(other)
        self.wait(lambda: self._drained >= want)

    def close(self):
        self._stop = True
        self.thread.join(5)
        _x.XCloseDisplay(self.dpy)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def pressed_keycodes(display):
    """The keycodes the X server holds down now."""
    d = _open(display)
    try:
        bits = (ctypes.c_char * 32)()
        _x.XQueryKeymap(d, bits)
        return [i * 8 + b for i, byte in enumerate(bits.raw) for b in range(8) if byte & (1 << b)]
    finally:
        _x.XCloseDisplay(d)


def pointer(display):
    """(x, y, button and modifier mask) of the pointer now."""
    d = _open(display)
    try:
        root, child = Window(), Window()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        _x.XQueryPointer(d, _x.XRootWindow(d, _x.XDefaultScreen(d)), ctypes.byref(root), ctypes.byref(child),
                         ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy),
                         ctypes.byref(mask))
        return rx.value, ry.value, mask.value
    finally:
        _x.XCloseDisplay(d)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int)]  # the leading fields; the rest is opaque


_x.XGetImage.restype = ctypes.POINTER(_XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XGetPixel.restype = ctypes.c_ulong
_x.XGetPixel.argtypes = [ctypes.POINTER(_XImage), ctypes.c_int, ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]


def root_pixels(display, points):
    """(r, g, b) of the root window at each (x, y), as the screen shows it (a compositor's output included)."""
    d = _open(display)
    try:
        root = _x.XRootWindow(d, _x.XDefaultScreen(d))
        out = []
        for x, y in points:
            img = _x.XGetImage(d, root, x, y, 1, 1, 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
            if not img:
                raise RuntimeError("cannot read the screen at %d,%d" % (x, y))
            px = _x.XGetPixel(img, 0, 0)
            _x.XDestroyImage(img)
            out.append((px >> 16 & 0xFF, px >> 8 & 0xFF, px & 0xFF))
        return out
    finally:
        _x.XCloseDisplay(d)


_x.XGetSelectionOwner.restype = Window
_x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]


def selection_owner(display, name):
    """The window owning the selection `name` (e.g. "_NET_WM_CM_S0", held by a running compositor), or 0."""
    d = _open(display)
    try:
        return _x.XGetSelectionOwner(d, _x.XInternAtom(d, name.encode(), 0))
    finally:
        _x.XCloseDisplay(d)


_x.XCreateSimpleWindow.restype = Window
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.c_ulong,
                                       ctypes.POINTER(XSetWindowAttributes)]


class Backdrop:
    """A window of one colour over the whole screen, under whatever is mapped after it."""

    def __init__(self, display, rgb):
        self.dpy = _open(display)
        scr = _x.XDefaultScreen(self.dpy)
        root = _x.XRootWindow(self.dpy, scr)
        pixel = rgb[0] << 16 | rgb[1] << 8 | rgb[2]
        self.win = _x.XCreateSimpleWindow(self.dpy, root, 0, 0, _x.XDisplayWidth(self.dpy, scr),
                                          _x.XDisplayHeight(self.dpy, scr), 0, pixel, pixel)
        a = XSetWindowAttributes()
        a.override_redirect = 1
        _x.XChangeWindowAttributes(self.dpy, self.win, CWOverrideRedirect, ctypes.byref(a))
        _x.XMapRaised(self.dpy, self.win)
        _x.XSync(self.dpy, 0)

    def close(self):
        _x.XCloseDisplay(self.dpy)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window that is gone by the time the request arrives: nothing is left to close.
_ignore_errors = _ERROR_HANDLER(lambda _d, _e: 0)
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler.argtypes = [ctypes.c_void_p]


def close_window(display, window):
    """Asks the client owning the top-level `window` to close it, as a window manager's close button does. A
    window that went away meanwhile is left alone (mutter 48's Xwayland frames come and go with their window)."""
    d = _open(display)
    previous = _x.XSetErrorHandler(ctypes.cast(_ignore_errors, ctypes.c_void_p))
    try:
        ev = XEvent()
        ev.xclient.type = ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = _x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = _x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0  # CurrentTime
        _x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
        _x.XSync(d, 0)
    finally:
        _x.XSetErrorHandler(previous)
        _x.XCloseDisplay(d)
