"""Latency of the phone's pointer moves on a wlroots desktop: from the simulated phone's send of "mm" to the motion
event of a GTK4 Wayland window, through the real host and the compositor's virtual pointer, on a headless sway
session of its own; beside it the floor, a direct client of the same protocol on the same session
(build/bench/wlr_move_client: one zwlr_virtual_pointer_v1 moved by relative motion), measured the same way.
At 250 and 1,000 moves a second, for BENCH_SECONDS (default 3) at least, in series of BENCH_MOVES (default 1000)
one-pixel moves from the left edge: median and p99, whether a backlog grows (the last tenth's median against the
first tenth's) and the moves that never landed (bench_util.move_latency); the host's rows say how far its median
is above the floor's.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost /usr/bin/python3 bench/bench_wlroots_input.py"""
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import Observer  # noqa: E402
from phone import granted  # noqa: E402
from sway_session import SwaySession  # noqa: E402
import test_wlroots_input  # noqa: E402
import wayland_host  # noqa: E402
from bench_util import bench_binary, move_latency, report_moves  # noqa: E402

MOVES = int(os.environ.get("BENCH_MOVES", "1000"))  # the output is 1280 wide
RATES = (250, 1000)
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))  # at least, at each rate: series of MOVES from the edge


def rounds(rate):
    return max(1, math.ceil(SECONDS * rate / MOVES))


def direct_client(session):
    """The floor: wlr_move_client on the session, moving by the lines it reads on stdin."""
    binary = bench_binary("wlr_move_client")
    if not binary:
        raise SystemExit("build/bench/wlr_move_client is not built (cmake --build build --target wlr_move_client)")
    client = subprocess.Popen([binary], env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              bufsize=1)
    if client.stdout.readline().strip() != "ready":
        raise RuntimeError("the virtual-pointer client got no pointer")

    def move(dx, dy):
        client.stdin.write("%d %d\n" % (dx, dy))
        client.stdin.flush()

    def stop():
        client.stdin.close()
        client.wait(timeout=10)
    return stop, move


def main():
    session = SwaySession()
    host = observer = None
    try:
        host = test_wlroots_input.start_host(session)
        phone = wayland_host.pair(session, host, "Bench phone")
        # Mapped once the host's windows are gone, so that it has the whole output.
        observer = Observer(session, times=True)
        phone.reconnect()
        if not granted(phone.recv("perms", timeout=30), "accessibility"):
            raise RuntimeError("the host has no input here: " + host.log()[-2000:])
        observer.wait(observer.active, 10)

        floor = {}
        stop, move = direct_client(session)
        for rate in RATES:
            floor[rate] = move_latency(observer, move, rate, MOVES, rounds(rate))
            report_moves("direct virtual pointer", rate, floor[rate])
        stop()
        for rate in RATES:
            r = move_latency(observer, lambda dx, dy: phone.send({"t": "mm", "dx": dx, "dy": dy}), rate, MOVES,
                             rounds(rate))
            report_moves("host (\"mm\")", rate, r, "  median %+.2f ms over the floor" % (r[0] - floor[rate][0]))
        phone.close()
    finally:
        if observer:
            observer.close()
        if host:
            host.stop()
        session.stop()


if __name__ == "__main__":
    main()
