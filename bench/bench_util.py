"""What the whole-process benches in Python measure alike: a process's CPU time, the rate the observer window
(tests/e2e/wayland_observer.py) drew at, and the latency of pointer moves to that window's motion events.
Each move is one pixel to the right, so the window's x says how many moves have landed, however the compositor
or the toolkit merges them."""
import os
import statistics
import time

import hostproc


def cpu_seconds(pid):
    """User and system CPU seconds of a running process, all its threads, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench_binary(name):
    """build/bench/<name> beside the host under test, or None where it is not built."""
    b = os.path.join(os.path.dirname(os.path.dirname(hostproc.host_binary())), "bench", name)
    return b if os.access(b, os.X_OK) else None


def nearest_quantiser(probe, target):
    """The MJPEG quantiser (2 to 31, fewer bytes as it grows) whose bytes a frame come nearest `target`;
    probe(q) runs the peer briefly at quantiser q and gives its bytes a frame (asked once a quantiser)."""
    probed = {}

    def bytes_at(q):
        if q not in probed:
            probed[q] = probe(q)
        return probed[q]

    lo, hi = 2, 31  # the smallest quantiser whose frames are no larger than the target
    while lo < hi:
        mid = (lo + hi) // 2
        if bytes_at(mid) <= target:
            hi = mid
        else:
            lo = mid + 1
    return min((q for q in (lo - 1, lo) if q >= 2), key=lambda q: abs(bytes_at(q) - target))


def drawn_rate(observer, t0, t1):
    """How many pictures a second the window drew between two CLOCK_MONOTONIC times: the screen's own rate."""
    return sum(1 for n, at in observer.of("drawn") if t0 <= float(at) <= t1) / (t1 - t0)


def landed_times(observer, start_index):
    """x (moves landed) -> the first time the window saw it, from the motion lines after start_index."""
    out = {}
    with observer._lock:
        events = list(observer.events[start_index:])
    for e in events:
        if e[0] == "motion" and len(e) == 4:
            x = int(float(e[1]))
            for k in range(x, -1, -1):
                if k in out:
                    break
                out[k] = float(e[3])
    return out


def _move_round(observer, move, rate, moves):
    """One series from the left edge; the latencies in ms of the moves that landed, in order, and how many did not."""
    move(-5000, -5000)
    move(0, 360)
    if not observer.wait(lambda: observer.of("motion") and observer.of("motion")[-1][:2] == ["0.0", "360.0"], 10):
        raise RuntimeError("the pointer did not reach the left edge")
    time.sleep(0.3)
    start = len(observer.events)
    sent = []
    t0 = time.monotonic()
    for i in range(moves):
        due = t0 + i / rate
        while time.monotonic() < due:
            pass
        sent.append(time.monotonic())
        move(1, 0)
    observer.wait(lambda: any(e[0] == "motion" and int(float(e[1])) >= moves for e in observer.events[start:]), 20)
    landed = landed_times(observer, start)
    lat = [(landed[k] - sent[k - 1]) * 1000 for k in range(1, moves + 1) if k in landed]
    return lat, moves - len(lat)


def move_latency(observer, move, rate, moves, rounds=1):
    """`rounds` series of `moves` one-pixel moves at `rate` a second through move(dx, dy), each from the left edge
    half way down the 1280x720 monitor (the host's own windows open at the top-left corner). Returns the median
    and p99 in ms, the medians of each series' first and last tenth (a growing backlog), and how many moves never
    landed."""
    lat, first, last, missing = [], [], [], 0
    for _ in range(rounds):
        one, lost = _move_round(observer, move, rate, moves)
        tenth = max(1, len(one) // 10)
        lat += one
        first += one[:tenth]
        last += one[-tenth:]
        missing += lost
    if not lat:
        raise RuntimeError("none of %d moves landed" % (moves * rounds))
    p99 = sorted(lat)[max(0, int(len(lat) * 0.99) - 1)]
    return statistics.median(lat), p99, statistics.median(first), statistics.median(last), missing


def report_moves(name, rate, r, note=""):
    med, p99, first, last, missing = r
    print("%-24s %5d/s  median %6.2f ms  p99 %6.2f ms  first tenth %6.2f  last tenth %6.2f  missing %d%s" %
          (name, rate, med, p99, first, last, missing, note))
