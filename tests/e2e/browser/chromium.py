"""Headless Chromium through driver.js: one JSON command a line, one answer a line. Used by the end-to-end
tests and the glass-to-glass bench."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


class Chromium:
    def __init__(self, prefix=()):
        """prefix: what the driver runs under, e.g. ("ip", "netns", "exec", ns)."""
        subprocess.run([os.path.join(HERE, "install.sh")], check=True)
        self.proc = subprocess.Popen([*prefix, "node", os.path.join(HERE, "driver.js")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def do(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the browser driver ended")
        out = json.loads(line)
        if not out["ok"]:
            raise AssertionError("%s: %s" % (cmd, out["error"]))
        return out

    def value(self, js):
        return self.do(op="eval", js=js)["value"]

    def wait(self, js, timeout=15000):
        return self.do(op="waitFor", js=js, timeout=timeout)

    def close(self):
        try:
            self.do(op="quit")
        except Exception:
            pass
        self.proc.kill()
        self.proc.wait()
