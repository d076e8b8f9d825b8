"""The QL1 known answers: the committed vectors are what the generator gives, the generator's constants are the
host's, and the real host checks itself against them at launch (and names what an altered file breaks)."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("QUILLORA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
import hostproc  # noqa: E402
import ql1_constants as C  # noqa: E402

# The hosts it starts keep their identity and settings in a home of this test's own.
hostproc.private_home()

HOST_LOG = "/tmp/quillorahost.log"
VECTORS = os.path.join(SRC, "QuilloraHost", "resources", "vectors.json")


def log_size():
    try:
        return os.path.getsize(HOST_LOG)
    except OSError:
        return 0


def read_log_from(offset):
    try:
        with open(HOST_LOG, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def launch_and_read_verdict(binary, expect):
    """Starts the host, waits for a verdict line matching `expect` after its own start line, stops it."""
    offset = log_size()
    # A runtime folder of its own: one host runs per runtime folder, and others may be running elsewhere.
    run = tempfile.mkdtemp(prefix="quillora-run-")
    os.chmod(run, 0o700)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=run)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        start = "QuilloraHost starting (pid %d)" % proc.pid
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            text = read_log_from(offset)
            at = text.find(start)
            if at >= 0:
                m = re.search(expect, text[at:])
                if m:
                    return m.group(0)
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        return None
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(run, ignore_errors=True)


class VectorsFile(unittest.TestCase):
    def test_committed_vectors_are_what_the_generator_gives(self):
        r = subprocess.run([sys.executable, os.path.join(SRC, "scripts", "gen_ql1_vectors.py"), "--check"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_python_constants_match_the_host(self):
        with open(os.path.join(SRC, "QuilloraHost", "protocol", "ql1.cpp"), encoding="utf-8") as f:
            source = f.read()
        found = dict(re.findall(r'constexpr char (k\w+)\[\] = "([^"]*)";', source))
        pairs = {
            "kPairingTranscriptLabel": C.PAIRING_TRANSCRIPT_LABEL,
            "kSessionTranscriptLabel": C.SESSION_TRANSCRIPT_LABEL,
            "kDeviceTagLabel": C.DEVICE_TAG_LABEL,
            "kPairingPhoneKeyInfo": C.PAIRING_PHONE_KEY_INFO,
            "kPairingHostKeyInfo": C.PAIRING_HOST_KEY_INFO,
            "kPhoneToHostKeyInfo": C.PHONE_TO_HOST_KEY_INFO,
            "kHostToPhoneKeyInfo": C.HOST_TO_PHONE_KEY_INFO,
            "kPhoneToHostMacInfo": C.PHONE_TO_HOST_MAC_INFO,
            "kHostToPhoneMacInfo": C.HOST_TO_PHONE_MAC_INFO,
            "kPhoneConfirmation": C.PHONE_CONFIRMATION,
            "kHostConfirmation": C.HOST_CONFIRMATION,
            "kPrefixPhoneToHost": C.PREFIX_PHONE_TO_HOST,
            "kPrefixHostToPhone": C.PREFIX_HOST_TO_PHONE,
        }
        for name, value in pairs.items():
            self.assertEqual(found.get(name, "").encode(), value, name)


class LaunchSelfTest(unittest.TestCase):
    def setUp(self):
        self.binary = os.environ.get("QUILLORA_HOST_BIN")
        if not self.binary:
            self.skipTest("QUILLORA_HOST_BIN is not set")

    def test_host_passes_at_launch(self):
        verdict = launch_and_read_verdict(self.binary, r"QL1 (self-test passed|SELF-TEST FAILED[^\n]*|self-test "
                                                       r"SKIPPED[^\n]*)")
        self.assertEqual(verdict, "QL1 self-test passed")

    def test_altered_vectors_are_named(self):
        with tempfile.TemporaryDirectory() as d:
            binary = os.path.join(d, "QuilloraHost")
            shutil.copy2(self.binary, binary)
            os.mkdir(os.path.join(d, "resources"))
            with open(VECTORS, encoding="utf-8") as f:
                v = json.load(f)
            th = v["pairing"]["TH_hex"]
            v["pairing"]["TH_hex"] = ("1" if th[0] == "0" else "0") + th[1:]
            v["session"]["tag_b64"] = "AAAA"
            with open(os.path.join(d, "resources", "vectors.json"), "w", encoding="utf-8") as f:
                json.dump(v, f, ensure_ascii=False)
            verdict = launch_and_read_verdict(binary, r"QL1 SELF-TEST FAILED: [^\n]*")
            self.assertEqual(verdict, "QL1 SELF-TEST FAILED: pairing TH, device tag")

            os.remove(os.path.join(d, "resources", "vectors.json"))
            verdict = launch_and_read_verdict(binary, r"QL1 self-test SKIPPED[^\n]*")
            self.assertEqual(verdict, "QL1 self-test SKIPPED \u2014 vectors.json is missing from the bundle")


if __name__ == "__main__":
    unittest.main()
