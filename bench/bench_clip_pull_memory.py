"""The host's resident memory while a phone that does not read pulls the clipboard's file many times at once,
against the real QuilloraHost in a namespace of its own (the simulated phone of the end-to-end tests):
  - the host's RSS with one idle connection;
  - its highest RSS while BENCH_PULLS (40) pulls of a BENCH_MIB (32) MiB file wait on a phone that reads
    nothing for BENCH_STALL (10) seconds, and that figure above idle;
  - whether the connection survived, then (BENCH_READ=1, the default) the time for the phone to read every
    pull whole, and the RSS after.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost python3 bench/bench_clip_pull_memory.py"""
import base64
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from phone import paired_phone  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmRSS")][0].split()[1])


def main():
    pulls = int(os.environ.get("BENCH_PULLS", "40"))
    size = int(os.environ.get("BENCH_MIB", "32")) * 1024 * 1024
    stall = float(os.environ.get("BENCH_STALL", "10"))
    read = os.environ.get("BENCH_READ", "1") == "1"
    with hostproc.Host() as host:
        host.wait_listening()
        path = os.path.join(host.home, "pulled.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        xclip = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"],
                                 stdin=subprocess.PIPE, env=dict(os.environ, DISPLAY=host.xvfb.display))
        xclip.communicate(("file://" + path).encode() + b"\r\n", timeout=10)
        phone = paired_phone(host, name="Bench")
        phone.recv("perms")
        # One pull read whole first, so that the idle figure includes what any pull leaves behind (the file in
        # the page cache is not the host's; its code paths and allocator arenas are).
        phone.send({"t": "clip.file.pull", "id": "warm"})
        try:
            phone.recv("clip.file.done", timeout=120)
        except ConnectionError:
            # A host that sends without pacing closes a phone that reads slower than it writes.
            print("the one pull to a reading phone: connection closed by the host")
            phone.reconnect()
            phone.recv("perms")
        time.sleep(1.0)
        pid = host.proc.pid
        idle = rss_kib(pid)
        print("host RSS with one idle connection: %d KiB" % idle)

        # The phone stops reading: the system buffers little for it.
        phone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        for i in range(pulls):
            phone.send({"t": "clip.file.pull", "id": str(i)})
        peak = idle
        t0 = time.time()
        while time.time() - t0 < stall:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.05)
        now = rss_kib(pid)
        print("%d pulls of %d MiB, phone not reading for %.0f s: peak RSS %d KiB, %.1f MB above idle "
              "(%d KiB at the end)" % (pulls, size >> 20, stall, peak, (peak - idle) * 1024 / 1e6, now))
        stopped = "the phone stopped reading" in host.log()
        print("connection %s" % ("closed by the host (output limit)" if stopped else "still open"))
        if read and not stopped:
            done = 0
            t0 = time.time()
            got = {}
            while done < pulls:
                m = phone.recv(timeout=60)
                if m["t"] == "clip.file.chunk":
                    got[m["id"]] = got.get(m["id"], 0) + len(base64.b64decode(m["data"]))
                elif m["t"] == "clip.file.done":
                    done += 1
            wrong = [k for k, v in got.items() if v != size]
            print("phone then read every pull: %.1f s for %d MiB of file data (%.0f MiB/s), %d incomplete; "
                  "RSS after %d KiB" % (time.time() - t0, (pulls * size) >> 20, (pulls * size >> 20) /
                                        (time.time() - t0), len(wrong), rss_kib(pid)))
        phone.close()


if __name__ == "__main__":
    main()
