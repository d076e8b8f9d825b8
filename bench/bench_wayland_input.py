"""Latency of the phone's pointer moves on a Wayland desktop: from the simulated phone's send of "mm" to the motion
event of a GTK4 Wayland window, through the real host and the desktop portal, on a headless GNOME session; beside
it the floors, a client of mutter's own org.gnome.Mutter.RemoteDesktop moving the same pointer the same way over
D-Bus and, where mutter offers EIS (GNOME 46 and later) and libei is built, a libei client on that session's EIS
connection (build/bench/eis_move_client). The host's row names the path its input took (EIS or D-Bus).
At 250 and 1,000 moves a second: median and p99, whether a backlog grows (the last tenth's median against the
first tenth's) and the moves that never landed (bench_util.move_latency).
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost /usr/bin/python3 bench/bench_wayland_input.py"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from gnome_session import GnomeSession  # noqa: E402
import wayland_host  # noqa: E402
from bench_util import bench_binary, move_latency, report_moves  # noqa: E402

MOVES = int(os.environ.get("BENCH_MOVES", "1000"))  # the monitor is 1280 wide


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


def direct_libei(session):
    """The libei floor: mutter's own remote-desktop session, its EIS connection given to a libei client that
    moves by what it reads on stdin. None where mutter or the build has no EIS."""
    binary = bench_binary("eis_move_client")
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
            report_moves("direct mutter client", rate, move_latency(observer, direct, rate, MOVES))
        mutter_session.Stop()
        libei = direct_libei(session)
        if libei:
            stop, move = libei
            for rate in (250, 1000):
                report_moves("direct libei client", rate, move_latency(observer, move, rate, MOVES))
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
            report_moves("host (\"mm\", %s)" % path, rate,
                         move_latency(observer, lambda dx, dy: phone.send({"t": "mm", "dx": dx, "dy": dy}), rate,
                                      MOVES))
        phone.close()
        observer.close()
    finally:
        if host:
            host.stop()
        session.stop()


if __name__ == "__main__":
    main()
