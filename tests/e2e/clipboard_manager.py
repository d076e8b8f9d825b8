"""A stand-in for a desktop's clipboard manager on an X display, through libX11 with ctypes: it owns the
CLIPBOARD_MANAGER selection, so a program that owns the clipboard asks it, as it quits, to take the clipboard
over (a SAVE_TARGETS request); it answers each request only after the next of the given delays (cycling), as a
manager busy fetching a large clipboard does.

    with ClipboardManager(display, delays=[0, 4.0]) as m:
        ...
        m.requests   # how many programs asked it to save the clipboard
"""
import ctypes
import select
import threading
import time

import xclient
from xclient import XEvent, Window, _open, _x

SelectionRequest, SelectionNotify = 30, 31


class XSelectionRequestEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", Window), ("requestor", Window), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", Window), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


_x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, Window, ctypes.c_ulong]
_x.XFlush.argtypes = [ctypes.c_void_p]


class ClipboardManager:
    def __init__(self, display, delays=(0,)):
        self.delays = list(delays)
        self.requests = 0
        self._stop = False
        # A requestor that is gone by the time it is answered: nothing is left to tell.
        _x.XSetErrorHandler(ctypes.cast(xclient._ignore_errors, ctypes.c_void_p))
        self._dpy = _open(display)
        root = _x.XRootWindow(self._dpy, _x.XDefaultScreen(self._dpy))
        self._win = _x.XCreateSimpleWindow(self._dpy, root, 0, 0, 1, 1, 0, 0, 0)
        self._manager = _x.XInternAtom(self._dpy, b"CLIPBOARD_MANAGER", 0)
        self._save = _x.XInternAtom(self._dpy, b"SAVE_TARGETS", 0)
        _x.XSetSelectionOwner(self._dpy, self._manager, self._win, 0)
        _x.XSync(self._dpy, 0)
        if xclient.selection_owner(display, "CLIPBOARD_MANAGER") != self._win:
            _x.XCloseDisplay(self._dpy)
            raise RuntimeError("another clipboard manager runs on " + display)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        pending = []  # (when, requestor, property, time)
        fd = _x.XConnectionNumber(self._dpy)
        ev = XEvent()
        while not self._stop:
            now = time.monotonic()
            for p in [p for p in pending if p[0] <= now]:
                pending.remove(p)
                self._answer(*p[1:])
            wait = min([p[0] - now for p in pending] + [0.05])
            select.select([fd], [], [], max(0, wait))
            while _x.XPending(self._dpy):
                _x.XNextEvent(self._dpy, ctypes.byref(ev))
                if ev.type != SelectionRequest:
                    continue
                req = ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XSelectionRequestEvent)).contents
                if req.selection != self._manager or req.target != self._save:
                    continue
                delay = self.delays[self.requests % len(self.delays)]
                self.requests += 1
                pending.append((time.monotonic() + delay, req.requestor, req.property, req.time))
        _x.XCloseDisplay(self._dpy)

    def _answer(self, requestor, prop, when):
        ev = XEvent()
        n = ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XSelectionEvent)).contents
        n.type, n.requestor, n.selection, n.target, n.property, n.time = (
            SelectionNotify, requestor, self._manager, self._save, prop, when)
        _x.XSendEvent(self._dpy, requestor, 0, 0, ctypes.byref(ev))
        _x.XFlush(self._dpy)

    def close(self):
        self._stop = True
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
