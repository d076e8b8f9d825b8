"""The phone subscribes to the computer's sound through the real host and hears a tone played into a
private PulseAudio null sink."""
import base64
import math
import os
import struct
import subprocess
import tempfile
import time
import unittest

import hostproc

hostproc.isolate()

from phone import paired_phone  # noqa: E402

AMP = 8000
HZ = 1000


class Pulse:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quillora-pulse-")
        home, run = os.path.join(self.dir, "home"), os.path.join(self.dir, "run")
        os.makedirs(home, mode=0o700)
        os.makedirs(run, mode=0o700)
        self.sock = os.path.join(run, "native")
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, PULSE_SERVER="unix:" + self.sock)
        self.procs = []
        self.start()

    def start(self):
        self.daemon = self._spawn(["pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
                                   "--disallow-exit", "--use-pid-file=false", "--log-target=stderr",
                                   "--load=module-null-sink sink_name=test rate=48000 channels=2",
                                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.sock])
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        subprocess.run(["pactl", "set-default-sink", "test"], env=self.env, check=True)
        subprocess.run(["pactl", "set-sink-volume", "test", "100%"], env=self.env, check=True)
        # Keeps the idle null sink rendering in small blocks, as a sound card would.
        self._spawn(["parec", "--device=test.monitor", "--latency-msec=10", "--format=s16le", "--channels=1"])

    def _spawn(self, cmd):
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def play_tone(self):
        frames = 48000 * 10
        one = b"".join(struct.pack("<hh", s, s) for s in
                       (int(AMP * math.sin(2 * math.pi * HZ * i / 48000)) for i in range(48)))
        path = os.path.join(self.dir, "tone.raw")
        with open(path, "wb") as f:
            f.write(one * (frames // 48))
        self._spawn(["pacat", "--playback", "--device=test", "--format=s16le", "--rate=48000", "--channels=2",
                     "--raw", "--latency-msec=20", path])

    def stop(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()
        self.procs = []

    def restart(self):
        """Kills the daemon and its clients, as a crash of the sound server does, and starts it again on the
        same socket."""
        self.stop()
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.start()


def tone_amplitude(samples, hz):
    """Goertzel amplitude of one frequency over the samples."""
    n = len(samples)
    k = 2 * math.cos(2 * math.pi * hz / 48000)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(0.0, power)) / n


class Audio(unittest.TestCase):
    def hear_the_tone(self, display, tolerance):
        pulse = Pulse()
        host = hostproc.Host(display=display, env={k: pulse.env[k] for k in ("PULSE_SERVER",)})
        try:
            host.wait_listening()
            pulse.play_tone()
            p = paired_phone(host)
            p.recv("perms")
            p.send({"t": "aud.sub"})
            pcm = b""
            deadline = time.time() + 15
            while len(pcm) < 48000 * 2 and time.time() < deadline:  # one second of mono
                line = p.recv_any(timeout=5)
                self.assertIsNotNone(line)
                self.assertNotEqual(line["t"], "aud.err", "the sound grant is the sound server, not the screen")
                if line["t"] != "aud":
                    continue
                self.assertEqual(list(line.keys()), ["t", "r", "d"])
                self.assertEqual(line["r"], 48000)
                chunk = base64.b64decode(line["d"], validate=True)
                self.assertEqual(len(chunk) % 2, 0)
                pcm += chunk
            self.assertGreaterEqual(len(pcm), 48000 * 2)
            # The level is read in 100 ms windows of the last second and the cleanest one counts: on a
            # loaded machine the test's own player can underrun, which leaves a gap that is not the host's.
            second = struct.unpack("<%dh" % 48000, pcm[-96000:])
            windows = [second[i:i + 4800] for i in range(0, 48000, 4800)]
            best = min(windows, key=lambda w: abs(tone_amplitude(w, HZ) - AMP))
            self.assertAlmostEqual(tone_amplitude(best, HZ), AMP, delta=AMP * tolerance)
            self.assertLess(tone_amplitude(best, 3 * HZ), AMP * 0.02)

            p.send({"t": "aud.unsub"})
            time.sleep(0.5)
            p.skipped.clear()
            with self.assertRaises(TimeoutError):
                while True:  # nothing but the remainder of what was already on its way
                    m = p.recv_any(timeout=1.0)
                    self.assertIsNotNone(m)
        finally:
            host.stop()
            pulse.stop()

    def test_sound_and_volume_come_back_after_the_sound_server_restarts(self):
        pulse = Pulse()
        host = hostproc.Host(display=False, env={k: pulse.env[k] for k in ("PULSE_SERVER",)})
        try:
            host.wait_listening()
            p = paired_phone(host)
            p.recv("perms")
            p.send({"t": "aud.sub"})
            p.send({"t": "vitals.sub"})

            def next_of(kind, timeout=10):
                deadline = time.time() + timeout
                while time.time() < deadline:
                    m = p.recv_any(timeout=max(0.1, deadline - time.time()))
                    if m is not None and m["t"] == kind:
                        return m
                return None

            def volume_becomes(vol, timeout=15):
                deadline = time.time() + timeout
                while time.time() < deadline:
                    m = next_of("vitals", timeout=3)
                    if m is not None and m["vol"] == vol:
                        return True
                return False

            self.assertIsNotNone(next_of("aud"))
            self.assertTrue(volume_becomes(100))
            pulse.restart()
            host.wait_log("the sound server was lost")
            # The sink was silent before the loss: a line that carries the tone was captured after it.
            pulse.play_tone()
            heard = False
            deadline = time.time() + 15
            while not heard and time.time() < deadline:
                m = next_of("aud", timeout=5)
                self.assertIsNotNone(m, host.log()[-1500:])
                chunk = base64.b64decode(m["d"])
                heard = max(abs(x) for x in struct.unpack("<%dh" % (len(chunk) // 2), chunk)) > AMP // 2
            self.assertTrue(heard, "the phone's sound came back without a new subscription")
            subprocess.run(["pactl", "set-sink-volume", "test", "37%"], env=pulse.env, check=True)
            self.assertTrue(volume_becomes(37), "the vitals' volume follows the new server")
            self.assertIn("the sound server is back", host.log())
        finally:
            host.stop()
            pulse.stop()

    def test_phone_hears_the_tone(self):
        self.hear_the_tone(display=True, tolerance=0.05)

    def test_a_host_without_a_display_still_streams_sound(self):
        # No X server: no screen can be grabbed, yet the sound server can be recorded. What is under test is
        # the grant, so the recording only has to be the tone (the other test holds its level to 5 %).
        self.hear_the_tone(display=False, tolerance=0.5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
