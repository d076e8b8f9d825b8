"""Benchmarks of the host's phone link, run against the real QuilloraHost in a namespace of its own:
  - sealed lines per second through framing, record opening, parsing and the dispatcher entry
    (pre-sealed no-op "cast.quality" lines sent in bulk, timed until the "pong" behind them);
  - round-trip time of a sealed ping to its sealed pong (median and p99);
  - sealed pointer-move lines per second without a growing backlog (XTest under Xvfb);
  - the host's resident memory with one idle connection.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost python3 bench/bench_server_link.py"""
import base64
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
import ql1_constants as C  # noqa: E402
from phone import Phone, seal  # noqa: E402


def presealed(phone, data, n):
    out = []
    for _ in range(n):
        out.append(base64.b64encode(seal(data, phone.key_out, C.PREFIX_PHONE_TO_HOST, phone.counter_out)) + b"\n")
        phone.counter_out += 1
    return b"".join(out)


def bulk(phone, data, n):
    blob = presealed(phone, data, n) + presealed(phone, b'{"t":"ping"}', 1)
    t0 = time.perf_counter()
    phone.send_raw(blob)
    phone.recv("pong", timeout=120)
    return n / (time.perf_counter() - t0)


def main():
    pings = int(os.environ.get("BENCH_PINGS", "10000"))
    lines = int(os.environ.get("BENCH_LINES", "200000"))
    with hostproc.Host() as host:
        host.wait_listening()
        phone = Phone(name="Bench")
        phone.connect()
        phone.pair(host.pairing_code)
        phone.reconnect()
        phone.recv("perms")
        time.sleep(0.5)
        with open("/proc/%d/status" % host.proc.pid) as f:
            rss = [l for l in f if l.startswith("VmRSS")][0].split()[1]
        print("host RSS with one idle connection: %s KiB" % rss)

        rate = bulk(phone, b'{"t":"cast.quality","sid":"x","quality":"auto"}', lines)
        print("sealed no-op lines to the dispatcher: %.0f lines/s (%d lines)" % (rate, lines))

        rtts = []
        for _ in range(pings):
            t0 = time.perf_counter()
            phone.send({"t": "ping"})
            phone.recv("pong")
            rtts.append((time.perf_counter() - t0) * 1e6)
        rtts.sort()
        print("sealed ping -> pong: median %.0f us, p99 %.0f us (%d pings, phone side in Python)"
              % (statistics.median(rtts), rtts[int(len(rtts) * 0.99)], pings))

        moves = min(lines, 50000)
        rate = bulk(phone, b'{"t":"mm","dx":1,"dy":0}', moves)
        print("sealed pointer moves (XTest under Xvfb): %.0f lines/s (%d lines, no backlog: pong behind them)"
              % (rate, moves))
        with open("/proc/%d/status" % host.proc.pid) as f:
            rss = [l for l in f if l.startswith("VmRSS")][0].split()[1]
        print("host RSS after the runs: %s KiB" % rss)
        phone.close()


if __name__ == "__main__":
    main()
