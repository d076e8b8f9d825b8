"""The viewer page in a real browser: headless Chromium on another machine (a network namespace joined by a
veth pair) enters the code, lands on the viewer, shows the screen and its changes, titles it with the escaped
computer name, plays the sound and stops recording it on Mute, stops and resumes viewing, and shows "Cast
ended" when the phone stops."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
from phone import paired_phone  # noqa: E402
from test_audio import Pulse  # noqa: E402
from test_screen_view import x  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser"))
from chromium import Chromium  # noqa: E402

# The colour a quarter in from the top left of the shown picture, away from the pointer.
PIXEL = """(() => { const i = document.getElementById('video');
  if (!i.naturalWidth || i.style.display === 'none') return null;
  const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;
  const g = c.getContext('2d'); g.drawImage(i, 0, 0);
  return Array.from(g.getImageData(c.width >> 2, c.height >> 2, 1, 1).data.slice(0, 3)); })()"""


def near(js_colour, rgb, tol=24):
    return ("(() => { const p = %s; return !!p && Math.max(...p.map((v, k) => Math.abs(v - %s[k]))) < %d; })()"
            % (js_colour, json.dumps(list(rgb)), tol))


def recording(pulse):
    """Whether the host's system-audio stream is among the sound server's recording streams."""
    out = subprocess.run(["pactl", "list", "source-outputs"], env=pulse.env, capture_output=True, text=True,
                         check=True).stdout
    return 'media.name = "system audio"' in out


def shown(sel):
    return "getComputedStyle(document.querySelector(%s)).display !== 'none'" % json.dumps(sel)


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node"), "needs chromium and node")
class Viewer(unittest.TestCase):
    def test_viewer_in_chromium(self):
        browser_lan.set_computer_name(browser_lan.HOSTILE_NAME)
        lan = browser_lan.Lan()
        pulse = Pulse()
        host = hostproc.Host(env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        browser = None
        try:
            host.wait_listening()
            display = host.xvfb.display
            x(display, "xsetroot", "-solid", "#3366cc")
            x(display, "xdotool", "mousemove", "5", "5")
            phone = paired_phone(host)
            port, token, code, sid = browser_lan.start_browser_cast(phone)
            browser = Chromium(("ip", "netns", "exec", lan.ns))
            self.run_viewer(browser, phone, display, pulse, port, token, code, sid)
        except Exception:
            print(host.log()[-3000:])
            raise
        finally:
            if browser:
                browser.close()
            host.__exit__(None, None, None)
            pulse.stop()
            lan.close()

    def wait_not_recording(self, pulse, within=1.0):
        since = time.monotonic()
        while recording(pulse):
            self.assertLess(time.monotonic() - since, within, "the host still records")
            time.sleep(0.02)

    def run_viewer(self, b, phone, display, pulse, port, token, code, sid):
        base = "http://%s:%d" % (browser_lan.HOST_IP, port)
        b.do(op="goto", url=base + "/")
        self.assertEqual(b.value("document.querySelector('h1').textContent"), "Cast to this screen")
        wrong = "1111" if code != "1111" else "2222"
        b.do(op="fill", sel="input[name=code]", text=wrong)
        b.do(op="click", sel="button[type=submit]")
        b.wait("!!document.querySelector('p.err')")
        b.do(op="fill", sel="input[name=code]", text=code)
        b.do(op="click", sel="button[type=submit]")
        b.wait("location.pathname === %s" % json.dumps("/c/" + token))

        # The picture, at the display's size, showing the screen and then its change.
        b.wait("document.getElementById('video').naturalWidth === 1920 && " + shown("#video"))
        self.assertEqual(b.value("document.title"), "Quillora")
        self.assertEqual(b.value("document.getElementById('title').textContent"),
                         "Quillora \u2014 " + browser_lan.HOSTILE_NAME)
        self.assertEqual(b.value("document.getElementById('title').children.length"), 0)
        self.assertEqual(b.value("document.getElementById('reconnectMsg').textContent"),
                         "Reconnecting to " + browser_lan.HOSTILE_NAME + "\u2026")
        b.wait(near(PIXEL, (0x33, 0x66, 0xcc)))
        browser_lan.wait_viewers(phone, 1)
        x(display, "xsetroot", "-solid", "#cc3333")
        b.wait(near(PIXEL, (0xcc, 0x33, 0x33)))
        # Each part is shown through an object URL that replaces the one before.
        old = b.value("document.getElementById('video').src")
        self.assertTrue(old.startswith("blob:"))

        # A stream that breaks while the cast goes on: the page notices (an <img> on the multipart stream
        # would not), shows that it reconnects, opens the stream again 1.5 s later and shows the picture.
        subprocess.run(["ss", "-K", "-t", "src", browser_lan.HOST_IP, "sport", "=", ":%d" % port], check=True,
                       stdout=subprocess.DEVNULL)
        b.wait("document.getElementById('reconnect').classList.contains('show')", timeout=5000)
        broke = time.monotonic()
        browser_lan.wait_viewers(phone, 0)
        b.wait("!document.getElementById('reconnect').classList.contains('show') && " + shown("#video"),
               timeout=8000)
        browser_lan.wait_viewers(phone, 1)
        # Not at once: the retry waits its 1.5 s (the break was seen a little after it happened).
        self.assertGreater(time.monotonic() - broke, 1.0)
        self.assertNotEqual(b.value("document.getElementById('video').src"), old)
        # The replaced picture's object URL was given back.
        self.assertTrue(b.value("fetch(%s).then(() => false, () => true)" % json.dumps(old)))

        # Sound: the click starts playback once about 100 ms are queued.
        pulse.play_tone()
        b.do(op="click", sel="#sound")
        self.assertEqual(b.value("document.getElementById('sound').textContent"), "\U0001F507 Mute")
        b.wait("window.quilloraSound.started === true && window.quilloraSound.queued > 0")
        self.assertLessEqual(b.value("window.quilloraSound.queued"), 24000 + 48000)
        self.assertTrue(recording(pulse))

        # Mute closes the page's sound socket: the host answers its close and stops recording within a
        # second, while the picture goes on.
        b.do(op="click", sel="#sound")
        self.wait_not_recording(pulse)
        x(display, "xsetroot", "-solid", "#33cc66")
        b.wait(near(PIXEL, (0x33, 0xcc, 0x66)))
        self.assertTrue(b.value("window.quilloraSound.ws === null && !window.quilloraSound.on"))

        # A sound socket that sends a megabyte in one frame is closed by the host, and recording ends again.
        closed = b.value("""new Promise((done) => {
            const ws = new WebSocket("ws://" + location.host + location.pathname + "/audio");
            ws.onopen = () => ws.send(new Uint8Array(1 << 20));
            ws.onclose = () => done(true);
            setTimeout(() => done(false), 5000); })""")
        self.assertTrue(closed)
        self.wait_not_recording(pulse)
        # Sound on again after all that.
        b.do(op="click", sel="#sound")
        b.wait("window.quilloraSound.started === true")
        self.assertTrue(recording(pulse))

        # Stop viewing closes the stream (the host counts no viewer) and the sound; resume opens it again.
        b.do(op="click", sel="#stopview")
        b.wait(shown("#stopped"))
        browser_lan.wait_viewers(phone, 0)
        self.assertFalse(b.value("window.quilloraSound.on"))
        b.do(op="click", sel="#resume")
        b.wait(shown("#video") + " && document.getElementById('video').naturalWidth === 1920")
        browser_lan.wait_viewers(phone, 1)

        # The phone stops the cast: the page says so and stays so.
        phone.send({"t": "cast.stop", "sid": sid})
        b.wait(shown("#ended"), timeout=5000)
        self.assertEqual(b.value("document.getElementById('endedMsg').textContent"), "Cast ended")
        self.assertFalse(b.value(shown("#controls")))
        self.assertFalse(b.value(shown("#video")))


if __name__ == "__main__":
    unittest.main()
