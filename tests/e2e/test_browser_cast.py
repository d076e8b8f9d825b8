"""A browser cast end to end over a real LAN link: the phone starts it on the real host, a client on another
machine (a network namespace joined by a veth pair) opens the code page, is redirected, loads the viewer with
the escaped computer name, receives MJPEG frames that show the screen and follow it, hears the sound over the
WebSocket, and sees the cast end when the phone stops it."""
import base64
import os
import socket
import struct
import subprocess
import time
import unittest

import hostproc

hostproc.isolate()

import browser_lan  # noqa: E402
from phone import paired_phone  # noqa: E402
from test_audio import HZ, Pulse, tone_amplitude  # noqa: E402
from test_screen_view import decode_rgb, x  # noqa: E402


def read_parts(sock, want, deadline):
    """JPEG images from an open MJPEG stream until `want` returns true for one of them."""
    buf = b""
    while time.time() < deadline:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("stream ended")
        buf += chunk
        while True:
            start = buf.find(b"--qlor\r\n")
            end = buf.find(b"\r\n\r\n", start)
            if start < 0 or end < 0:
                break
            head = buf[start:end].decode()
            length = int(head.split("Content-Length: ")[1].split("\r\n")[0])
            if len(buf) < end + 4 + length + 2:
                break
            image = buf[end + 4:end + 4 + length]
            buf = buf[end + 4 + length + 2:]
            if want(image):
                return image
    raise TimeoutError("no matching frame")


def centre_colour(jpeg, w, h):
    """The colour a quarter in from the top left, away from the pointer."""
    rgb = decode_rgb(jpeg, w, h)
    i = ((h // 4) * w + w // 4) * 3
    return tuple(rgb[i:i + 3])


def close_to(c, ref, tol=24):
    return max(abs(a - b) for a, b in zip(c, ref)) < tol


class BrowserCast(unittest.TestCase):
    def test_browser_cast_over_the_lan(self):
        browser_lan.set_computer_name(browser_lan.HOSTILE_NAME)
        lan = browser_lan.Lan()
        pulse = Pulse()
        host = hostproc.Host(env={"PULSE_SERVER": pulse.env["PULSE_SERVER"]})
        try:
            self.run_cast(host, lan, pulse)
        except Exception:
            print(host.log()[-3000:])
            raise
        finally:
            host.__exit__(None, None, None)
            pulse.stop()
            lan.close()

    def run_cast(self, host, lan, pulse):
        host.wait_listening()
        display = host.xvfb.display
        x(display, "xsetroot", "-solid", "#3366cc")
        x(display, "xdotool", "mousemove", "5", "5")
        phone = paired_phone(host)
        phone.send({"t": "cast.start", "rid": "r1", "target": {"id": "browser", "type": "browser"}, "audio": True})
        ready = phone.recv("cast.ready", timeout=15)
        url, code, sid = ready["stream"]["url"], ready["stream"]["code"], ready["sid"]
        token = ready["token"]
        self.assertEqual(ready["stream"]["kind"], "browser")
        prefix = "http://%s:" % browser_lan.HOST_IP
        self.assertTrue(url.startswith(prefix), url)
        port = int(url[len(prefix):].split("/")[0])
        self.assertEqual(port, 50809)
        self.assertTrue(url.endswith("/c/" + token))
        self.assertNotIn(code, url[len(prefix) + 5:].replace(token, ""))
        self.assertRegex(code, r"^[0-9]{4}$")
        self.assertTrue(host.wait_log("cast browser server on port 50809"))
        # The LAN address only: nothing listens on loopback.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2)

        status, _, body = lan.http(port, "/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"Cast to this screen", body)
        status, headers, _ = lan.http(port, "/?code=" + code)
        self.assertEqual(status, "HTTP/1.1 302 Found")
        self.assertEqual(headers["location"], "/c/" + token)
        status, _, page = lan.http(port, "/c/" + token)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        literal = ('"Bob\'s \\"Mac\\" \\u003c\\/script\\u003e\\u003cb\\u003e\\u0026\\u2028"').encode()
        self.assertIn(b"const COMPUTER = " + literal + b";", page)
        self.assertEqual(page.count(b"</script>"), 1)

        # Frames at the display's size that show the screen, then its change.
        s = lan.connect(port)
        s.sendall(b"GET /c/%s/stream?r=1 HTTP/1.1\r\n\r\n" % token.encode())
        deadline = time.time() + 15
        first = read_parts(s, lambda j: True, deadline)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                "-"], input=first, capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(probe, "1920,1080")
        if not close_to(centre_colour(first, 1920, 1080), (0x33, 0x66, 0xcc)):
            read_parts(s, lambda j: close_to(centre_colour(j, 1920, 1080), (0x33, 0x66, 0xcc)), deadline)
        x(display, "xsetroot", "-solid", "#cc3333")
        read_parts(s, lambda j: close_to(centre_colour(j, 1920, 1080), (0xcc, 0x33, 0x33)), deadline)
        while True:
            m = phone.recv("cast.status", timeout=10)
            if m.get("viewers") == 1 or m.get("state") == "casting":
                break

        # Sound: the WebSocket carries the tone as mono 48 kHz PCM.
        ws = lan.connect(port)
        ws.sendall(b"GET /c/%s/audio HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % token.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += ws.recv(4096)
        self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", answer)
        pulse.play_tone()
        pcm, rest = b"", answer.split(b"\r\n\r\n", 1)[1]
        deadline = time.time() + 15
        while len(pcm) < 48000 * 2 and time.time() < deadline:
            while len(rest) < 10:
                rest += ws.recv(65536)
            self.assertEqual(rest[0], 0x82)
            n, at = rest[1], 2
            if n == 126:
                n, at = struct.unpack(">H", rest[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack(">Q", rest[2:10])[0], 10
            while len(rest) < at + n:
                rest += ws.recv(65536)
            pcm += rest[at:at + n]
            rest = rest[at + n:]
        samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
        tail = samples[-24000:]
        self.assertGreater(tone_amplitude(tail, HZ), 2000)

        # The phone stops the cast: streams end, every page answers "ended" during the grace.
        phone.send({"t": "cast.stop", "sid": sid})
        s.settimeout(5)
        with self.assertRaises((ConnectionError, OSError)):
            while True:
                if not s.recv(1 << 20):
                    raise ConnectionError("stream ended")
        for path in ("/c/%s/ping" % token, "/"):
            status, _, body = lan.http(port, path)
            self.assertEqual(status, "HTTP/1.1 410 Gone")
            self.assertIn(b"Cast ended", body)


if __name__ == "__main__":
    unittest.main()
