"""Whole-process numbers of the app shell, from the real QuilloraHost under Xvfb (no tray, so its menu window
is open) in a namespace of its own:
  - start to listening: from the process start until port 50808 accepts a connection (median of runs);
  - idle CPU: the host's user + system time over a quiet interval, as a share of one core;
  - resident memory idle, and with the pairing window open (a phone's "pair.begin" opens it);
  - each for the renderer the host chooses here (software without a GPU) and for Qt's OpenGL (Mesa).
Usage: QUILLORA_HOST_BIN=build/QuilloraHost/QuilloraHost python3 bench/bench_shell.py
The main queue's longest stall while a window opens is measured in-process by build/bench/bench_window_open."""
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import hostproc  # noqa: E402

hostproc.isolate()
from phone import Phone, spki, b64  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def spawn(env):
    """Starts a host as the tests do (its own Xvfb, HOME and XDG_RUNTIME_DIR) and returns it with the moment its
    process was spawned: the harness starts Xvfb first, and that is not the host's start-up."""
    real = subprocess.Popen
    spawned = []

    def popen(args, *a, **kw):
        if args and args[0] == hostproc.host_binary():
            spawned.append(time.perf_counter())
        return real(args, *a, **kw)

    subprocess.Popen = popen
    try:
        host = hostproc.Host(env=env)
    finally:
        subprocess.Popen = real
    # Each host must own its runtime folder: hosts sharing one would end each other (one host per user).
    run = host.env["XDG_RUNTIME_DIR"]
    if run in _runtime_dirs or not run.startswith(host.tmp):
        host.stop()
        raise RuntimeError("bench hosts share the runtime folder " + run)
    _runtime_dirs.add(run)
    return host, spawned[0]


_runtime_dirs = set()


def start_to_listening(env):
    host, t0 = spawn(env)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", hostproc.PORT), timeout=0.5) as s:
                if s.getsockname() != s.getpeername():
                    break
        except OSError:
            if host.proc.poll() is not None:
                raise RuntimeError(host.stderr())
            time.sleep(0.002)
    return host, (time.perf_counter() - t0) * 1000


def check_alone(host):
    log = host.log()
    if "asking it to quit" in log or "a newer copy of the host started" in log:
        host.stop()
        raise RuntimeError("a bench host met another running host:\n" + log)


def pairing_window_shown(host):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pair a phone$"],
                       env=dict(os.environ, DISPLAY=host.xvfb.display), capture_output=True)
    return bool(r.stdout.strip())


def measure(label, env, runs=5, idle_seconds=10):
    starts = []
    for _ in range(runs - 1):
        host, ms = start_to_listening(env)
        starts.append(ms)
        check_alone(host)
        host.stop()
    host, ms = start_to_listening(env)
    starts.append(ms)
    try:
        time.sleep(2)  # start-up work (self-test, first frame) is over
        pid = host.proc.pid
        c0, t0 = cpu_seconds(pid), time.perf_counter()
        time.sleep(idle_seconds)
        idle_cpu = (cpu_seconds(pid) - c0) / (time.perf_counter() - t0) * 100
        idle_rss = rss_mib(pid)

        phone = Phone()
        phone.connect()
        eph = ec.generate_private_key(ec.SECP256R1())
        phone.send_plain({"t": "pair.begin", "dev": phone.dev, "spk": b64(spki(phone.static)),
                          "epk": b64(spki(eph)), "name": phone.name, "plat": phone.plat})
        phone.recv("pair.hi")
        deadline = time.time() + 10
        while not pairing_window_shown(host) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        pairing_rss = rss_mib(pid)
        phone.close()
        check_alone(host)
    finally:
        host.stop()
    print("%-34s start to listening %6.1f ms (median of %d; min %.1f, max %.1f)" % (
        label, statistics.median(starts), len(starts), min(starts), max(starts)))
    print("%-34s idle CPU %.2f %% of one core over %d s" % ("", idle_cpu, idle_seconds))
    print("%-34s resident memory idle %.1f MiB, with the pairing window open %.1f MiB" % ("", idle_rss, pairing_rss))


def main():
    # hostproc asks for the software renderer by default; here the host makes its own choice.
    measure("host's own choice (no GPU: software)", {"QT_QUICK_BACKEND": ""})
    measure("Qt's OpenGL (Mesa llvmpipe)", {"QT_QUICK_BACKEND": "", "QSG_RHI_BACKEND": "opengl"})


if __name__ == "__main__":
    main()
