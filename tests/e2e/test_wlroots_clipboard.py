"""The clipboard both ways on a headless sway session without Xwayland (`xwayland disable`), and with it, through
the real host and a paired phone, with wl-copy and wl-paste as the desktop's other programs and none of the host's
windows open, so none has the focus: text copied on the desktop reaches the phone, the phone's text reaches
wl-paste, a pushed file's URI is offered as file managers take it, and a file copied on the desktop is pulled
byte-exact. Without Xwayland the log says once that it is missing and what that changes."""
import json
import os
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

from phone import Phone  # noqa: E402
from sway_session import SwaySession  # noqa: E402
from test_clip_file import PIECE, pull, push  # noqa: E402

THROUGH_DATA_CONTROL = ("the clipboard goes through the compositor's data control, so it works whichever window has "
                        "the focus")
NO_XWAYLAND_LINE = ("wlroots: no Xwayland (DISPLAY is not set) — the host's windows are Wayland windows, which the "
                    "compositor places itself, and " + THROUGH_DATA_CONTROL)
XWAYLAND_LINE = "clipboard: the host's windows are Xwayland's, and " + THROUGH_DATA_CONTROL


def nodes(tree):
    yield tree
    for n in tree.get("nodes", []) + tree.get("floating_nodes", []):
        yield from nodes(n)


def windows_of(session, pid):
    tree = json.loads(subprocess.run(["swaymsg", "-r", "-t", "get_tree"], env=session.env, check=True,
                                     capture_output=True, text=True, timeout=10).stdout)
    return [n for n in nodes(tree) if n.get("pid") == pid]


def wait_for(fn, timeout=10):
    deadline = time.time() + timeout
    while True:
        v = fn()
        if v or time.time() > deadline:
            return v
        time.sleep(0.05)


def close_windows(session, host, title):
    """Closes the host's window of that title as a user would (sway's kill asks the window to close), once it
    shows, and waits until it is gone."""
    def shown():
        return [n for n in windows_of(session, host.proc.pid) if n.get("name") == title]
    if not wait_for(shown):
        raise TimeoutError("no %r window: %s" % (title, host.log()[-1500:]))
    session.msg('[pid=%d title="^%s$"]' % (host.proc.pid, title), "kill")
    if wait_for(lambda: not shown()) is False:
        raise TimeoutError("the %r window did not close" % title)


class Cases:
    XWAYLAND = None
    LINE = None  # what the log says of the clipboard, once

    @classmethod
    def setUpClass(cls):
        cls.session = SwaySession(xwayland=cls.XWAYLAND)
        cls.host = None
        try:
            cls.host = hostproc.Host(session=cls.session)
            cls.host.wait_listening()
            close_windows(cls.session, cls.host, "Quillora Host")  # no tray here: the menu as a window
            cls.phone = Phone(name="Test Phone")
            cls.phone.connect()
            cls.phone.pair(cls.host.pairing_code)
            close_windows(cls.session, cls.host, "Pair a phone")
            cls.phone.close()
            cls.phone.reconnect()
            cls.phone.recv("perms")
        except BaseException:
            if cls.host:
                cls.host.stop()
            cls.session.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.phone.close()
        cls.host.stop()
        cls.session.stop()

    def setUp(self):
        # Whatever has the focus, it is none of the host's: it has no window open.
        self.assertEqual(windows_of(self.session, self.host.proc.pid), [])

    def wl_paste(self, *args):
        r = subprocess.run(["wl-paste", "--no-newline", *args], env=self.session.env, capture_output=True,
                           timeout=10)
        return r.stdout if r.returncode == 0 else None

    def wl_copy(self, data, *args):
        # wl-copy serves the selection from a child of its own until another program takes it; that child's
        # output is not ours to wait for.
        subprocess.run(["wl-copy", *args], input=data, env=self.session.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10, check=True)

    def clip_get(self, rid):
        self.phone.send({"t": "clip.get", "id": rid})
        return self.phone.recv("clip")

    def test_the_log_says_once_how_the_clipboard_goes(self):
        log = self.host.log()
        self.assertEqual(log.count(self.LINE), 1, log[-3000:])
        self.assertEqual(log.count(THROUGH_DATA_CONTROL), 1, log[-3000:])

    def test_text_copied_on_the_desktop_reaches_the_phone(self):
        cases = ["plain words", "accents éàü, другой алфавит, emoji 😀", "two\nlines\n", "x" * 65536]
        for i, text in enumerate(cases):
            with self.subTest(text=text[:40]):
                self.wl_copy(text.encode(), "--type", "text/plain;charset=utf-8")
                self.assertEqual(self.clip_get(i), {"t": "clip", "id": i, "s": text})
        self.wl_copy(b"", "--clear")
        self.assertEqual(self.clip_get(99), {"t": "clip", "id": 99, "err": "empty"})

    def test_the_phones_text_reaches_the_desktop(self):
        for text in ["from the phone ✓", "second one\twith a tab"]:
            with self.subTest(text=text):
                self.phone.send({"t": "clip.set", "s": text})
                got = wait_for(lambda: self.wl_paste() == text.encode() and self.wl_paste(), 5)
                self.assertEqual(got, text.encode(), self.wl_paste("--list-types"))
                # The host reads its own selection back as the desktop has it.
                self.assertEqual(self.clip_get(7)["s"], text)

    def test_a_pushed_file_is_offered_to_file_managers(self):
        data = os.urandom(70_000)
        saved = push(self.phone, "p1", "pushed.bin", data)
        self.assertEqual(saved["t"], "clip.file.saved", saved)
        with open(saved["path"], "rb") as f:
            self.assertEqual(f.read(), data)
        uri = ("file://" + saved["path"]).encode()
        types = wait_for(lambda: (self.wl_paste("--list-types") or b"").split(), 5)
        self.assertIn(b"text/uri-list", types)
        self.assertIn(b"x-special/gnome-copied-files", types)
        self.assertEqual(self.wl_paste("--type", "text/uri-list").strip(), uri)
        self.assertEqual(self.wl_paste("--type", "x-special/gnome-copied-files"), b"copy\n" + uri)
        # And the phone pulls it back from there.
        meta, pieces = pull(self.phone, "back")
        self.assertEqual(meta["size"], len(data), meta)
        self.assertEqual(b"".join(pieces), data)

    def test_a_file_copied_on_the_desktop_is_pulled_whole(self):
        data = os.urandom(2 * PIECE + 7)
        path = os.path.join(self.session.dir, "desktop file.bin")
        with open(path, "wb") as f:
            f.write(data)
        uri = "file://" + path.replace(" ", "%20")
        self.wl_copy(("# copied\r\n%s\r\n" % uri).encode(), "--type", "text/uri-list")
        meta, pieces = pull(self.phone, 42)
        self.assertEqual(meta, {"t": "clip.file.meta", "id": "42", "name": "desktop file.bin", "size": len(data)})
        self.assertEqual([len(p) for p in pieces], [PIECE, PIECE, 7])
        self.assertEqual(b"".join(pieces), data)
        self.wl_copy(b"only text", "--type", "text/plain")
        err, _ = pull(self.phone, "t")
        self.assertEqual(err, {"t": "clip.file.err", "id": "t", "reason": "nofile"})


class WithoutXwayland(Cases, unittest.TestCase):
    XWAYLAND = False
    LINE = NO_XWAYLAND_LINE


# sway's Xwayland passes the clipboard between X and Wayland only while one of its windows has the focus.
class WithXwayland(Cases, unittest.TestCase):
    XWAYLAND = True
    LINE = XWAYLAND_LINE

    def test_x_programs_get_and_give_the_clipboard_while_one_of_theirs_has_the_focus(self):
        env = dict(os.environ, DISPLAY=self.session.env["DISPLAY"])
        focused = subprocess.Popen(["xmessage", "-name", "x-focus", "an X window with the focus"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(focused.wait)
        self.addCleanup(focused.kill)
        self.assertTrue(wait_for(lambda: any(n.get("focused") and n.get("name") == "x-focus"
                                             for n in windows_of(self.session, focused.pid))), "no focused X window")

        def xclip_out():
            return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True,
                                  timeout=10).stdout
        self.phone.send({"t": "clip.set", "s": "to an X program"})
        self.assertEqual(wait_for(lambda: xclip_out() == b"to an X program" and b"ok", 5), b"ok", xclip_out())
        # xclip serves its selection from a child of its own, which keeps its output open.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"from an X program", env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)
        self.assertTrue(wait_for(lambda: self.clip_get(5).get("s") == "from an X program", 5))


if __name__ == "__main__":
    unittest.main()
