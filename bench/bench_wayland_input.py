"""Latency of the phone's pointer moves on a Wayland desktop: from the simulated phone's send of "mm" to the motion
event of a GTK4 Wayland window, through the real host and the desktop portal, on a headless GNOME session; beside
it the floors, a client of mutter's own org.gnome.Mutter.RemoteDesktop moving the same pointer the same way over
D-Bus and, where mutter offers EIS (GNOME 46 and later) and libei is built, a libei client on that session's EIS
connection (build/bench/eis_move_client). The host's row names the path its input took (EIS or D-Bus).
At 250 and 1,000 moves a second: median and p99, and whether a backlog grows (the last tenth's median against the
first tenth's). Each move is one pixel to the right, so the window's x says how many moves have landed, however
the compositor or the toolkit merges them.
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost /usr/bin/python3 bench/bench_wayland_input.py"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import GnomeSession  # noqa: E402
import wayland_host  # noqa: E402

MOVES = int(os.environ.get("BENCH_MOVES", "1000"))  # the monitor is 1280 wide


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


def run(observer, move, rate):
    # To the left edge, half way down: the host's own windows open at the top-left corner.
    move(-5000, -5000)
    move(0, 360)
    if not observer.wait(lambda: observer.of("motion") and observer.of("motion")[-1][:2] == ["0.0", "360.0"], 10):
        raise RuntimeError("the pointer did not reach the left edge")
    time.sleep(0.3)
    start = len(observer.events)
    sent = []
    t0 = time.monotonic()
    for i in range(MOVES):
        due = t0 + i / rate
        while time.monotonic() < due:
            pass
        sent.append(time.monotonic())
        move(1, 0)
    observer.wait(lambda: any(e[0] == "motion" and int(float(e[1])) >= MOVES for e in observer.events[start:]), 20)
    landed = landed_times(observer, start)
    lat = [(landed[k] - sent[k - 1]) * 1000 for k in range(1, MOVES + 1) if k in landed]
    if len(lat) < MOVES:
        raise RuntimeError("only %d of %d moves landed" % (len(lat), MOVES))
    tenth = MOVES // 10
    p99 = sorted(lat)[int(len(lat) * 0.99) - 1]
    return statistics.median(lat), p99, statistics.median(lat[:tenth]), statistics.median(lat[-tenth:])


def report(name, rate, r):
    med, p99, first, last = r
    print("%-22s %5d/s  median %6.2f ms  p99 %6.2f ms  first tenth %6.2f  last tenth %6.2f" %
          (name, rate, med, p99, first, last))


def direct_mutter(session):
    """A session of mutter's own remote-desktop API, started without any dialog (the floor)."""
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]
    import dbus
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
    path = rd.CreateSession()
    s = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path), "org.gnome.Mutter.RemoteDesktop.Session")
    s.Start()
    time.sleep(0.5)
    s.NotifyPointerMotionRelative(0.0, 0.0)
    time.sleep(0.3)
    return s, lambda dx, dy: s.NotifyPointerMotionRelative(float(dx), float(dy))


def eis_client_binary():
    host = hostproc.host_binary()
    b = os.path.join(os.path.dirname(os.path.dirname(host)), "bench", "eis_move_client")
    return b if os.access(b, os.X_OK) else None


def direct_libei(session):
    """The libei floor: mutter's own remote-desktop session, its EIS connection given to a libei client that
    moves by what it reads on stdin. None where mutter or the build has no EIS."""
    binary = eis_client_binary()
    if not binary:
        return None
    import dbus
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
    path = rd.CreateSession()
    s = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path), "org.gnome.Mutter.RemoteDesktop.Session")
    s.Start()
    try:
        fd = s.ConnectToEIS(dbus.Dictionary({}, signature="sv")).take()
    except dbus.DBusException as e:
        print("direct libei client: mutter offers no EIS (%s)" % e.get_dbus_message())
        s.Stop()
        return None
    client = subprocess.Popen([binary, str(fd)], pass_fds=[fd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, bufsize=1)
    os.close(fd)
    if client.stdout.readline().strip() != "ready":
        raise RuntimeError("the libei client got no pointer")
    time.sleep(0.5)

    def move(dx, dy):
        client.stdin.write("%d %d\n" % (dx, dy))
        client.stdin.flush()

    def stop():
        client.stdin.close()
        client.wait(timeout=10)
        s.Stop()
    move(0, 0)
    time.sleep(0.3)
    return stop, move


def main():
    session = GnomeSession()
    os.environ["XAUTHORITY"] = session.env["XAUTHORITY"]
    host = None
    try:
        observer = session.observer(times=True)
        mutter_session, direct = direct_mutter(session)
        for rate in (250, 1000):
            report("direct mutter client", rate, run(observer, direct, rate))
        mutter_session.Stop()
        libei = direct_libei(session)
        if libei:
            stop, move = libei
            for rate in (250, 1000):
                report("direct libei client", rate, run(observer, move, rate))
            stop()

        host = wayland_host.start_host(session)
        phone = wayland_host.pair(session, host, "Bench phone")
        # A window above the host's own (its menu window opens at start).
        observer.close()
        observer = session.observer(times=True)
        consent = session.answer_consent(allow=True)
        phone.reconnect()
        while not next(i for i in phone.recv("perms", timeout=30)["items"] if i["id"] == "accessibility")["granted"]:
            pass
        consent.communicate(timeout=30)
        time.sleep(0.6)  # the portal session's warm-up
        path = "EIS" if "input: the desktop portal offers EIS" in host.log() else "D-Bus"
        for rate in (250, 1000):
            report("host (\"mm\", %s)" % path, rate,
                   run(observer, lambda dx, dy: phone.send({"t": "mm", "dx": dx, "dy": dy}), rate))
        phone.close()
        observer.close()
    finally:
        if host:
            host.stop()
        session.stop()


if __name__ == "__main__":
    main()
