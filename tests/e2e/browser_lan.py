"""A LAN for the browser receiver's end-to-end tests: a veth pair on 10.x between the test's own network
namespace (where the host runs) and a second namespace that plays the browser's machine, and a computer name
set in a UTS namespace of the test, so the pages can be checked against a hostile name."""
import contextlib
import ctypes
import os
import socket
import subprocess
import time

CLONE_NEWUTS = 0x04000000
CLONE_NEWNET = 0x40000000
HOST_IP = "10.77.0.1"
PEER_IP = "10.77.0.2"
# A second machine on the same link, for the tests that play an attacker beside the viewer.
OTHER_IP = "10.77.0.3"
# A second machine that reaches the host through a router of its own: someone else on the network.
OUTSIDER_GW = "10.77.9.1"
OUTSIDER_IP = "10.77.9.2"
# Quotes, a closing script tag, markup and the two line separators that end a line in old script engines.
HOSTILE_NAME = "Bob's \"Mac\" </script><b>&\u2028"

_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


class Lan:
    def __init__(self):
        self.ns = "qlpeer%d" % os.getpid()
        # "eth" names the host's LAN interface as a wired one (veth* names are never offered to browsers).
        _ip("link", "add", "eth7", "type", "veth", "peer", "name", "eth7p")
        _ip("netns", "add", self.ns)
        _ip("link", "set", "eth7p", "netns", self.ns)
        _ip("addr", "add", HOST_IP + "/24", "dev", "eth7")
        _ip("link", "set", "eth7", "up")
        _ip("-n", self.ns, "addr", "add", PEER_IP + "/24", "dev", "eth7p")
        _ip("-n", self.ns, "link", "set", "eth7p", "up")
        _ip("-n", self.ns, "link", "set", "lo", "up")

    def add_address(self, ip):
        """Another machine on the browser's side of the link (an address of its own in the peer namespace)."""
        _ip("-n", self.ns, "addr", "add", ip + "/24", "dev", "eth7p")

    def close(self):
        subprocess.run(["ip", "netns", "del", self.ns])
        subprocess.run(["ip", "link", "del", "eth7"], stderr=subprocess.DEVNULL)

    def enter_peer(self):
        """The calling thread moves to the browser's side for good: for a thread that only plays a peer."""
        there = os.open("/run/netns/" + self.ns, os.O_RDONLY)
        try:
            if _libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(there)

    @contextlib.contextmanager
    def peer(self):
        """Sockets made inside this block belong to the browser's machine."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open("/run/netns/" + self.ns, os.O_RDONLY)
        try:
            if _libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            yield
        finally:
            _libc.setns(home, CLONE_NEWNET)
            os.close(home)
            os.close(there)

    def connect(self, port, timeout=10, source=None):
        """A connection from the browser's machine, or from the one at `source` (see add_address)."""
        with self.peer():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((HOST_IP, port))
        return s

    def http(self, port, path, method="GET", extra=b"", source=None, timeout=10):
        """One request from the browser's machine; the whole answer as (status line, headers, body)."""
        s = self.connect(port, timeout=timeout, source=source)
        s.sendall(b"%s %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n" % (method.encode(), path.encode(), HOST_IP.encode(),
                                                                 port, extra))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        return lines[0], headers, body


class Outsider(Lan):
    """Another machine (OUTSIDER_IP) that reaches the host's LAN address; peer(), connect() and http() act from
    it. The host's end of its link is a veth, which the host never takes for its LAN."""

    def __init__(self):
        self.ns = "qlout%d" % os.getpid()
        _ip("link", "add", "vethqlout", "type", "veth", "peer", "name", "eth0o")
        _ip("netns", "add", self.ns)
        _ip("link", "set", "eth0o", "netns", self.ns)
        _ip("addr", "add", OUTSIDER_GW + "/24", "dev", "vethqlout")
        _ip("link", "set", "vethqlout", "up")
        _ip("-n", self.ns, "addr", "add", OUTSIDER_IP + "/24", "dev", "eth0o")
        _ip("-n", self.ns, "link", "set", "eth0o", "up")
        _ip("-n", self.ns, "link", "set", "lo", "up")
        _ip("-n", self.ns, "route", "add", "default", "via", OUTSIDER_GW)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.ns])
        subprocess.run(["ip", "link", "del", "vethqlout"], stderr=subprocess.DEVNULL)


def start_browser_cast(phone, audio=True):
    """The phone starts a browser cast; its (port, token, code, sid)."""
    phone.send({"t": "cast.start", "rid": "r1", "target": {"id": "browser", "type": "browser"}, "audio": audio})
    ready = phone.recv("cast.ready", timeout=15)
    prefix = "http://%s:" % HOST_IP
    url = ready["stream"]["url"]
    assert url.startswith(prefix), url
    return int(url[len(prefix):].split("/")[0]), ready["token"], ready["stream"]["code"], ready["sid"]


@contextlib.contextmanager
def casting_host(addresses=()):
    """A LAN with `addresses` of other machines on the browser's side, the real host on it, and a browser cast
    (no audio) that a paired phone started: yields (lan, phone, port, token, code, sid). When the block fails,
    the end of the host's log is printed; the host and the LAN end in any case."""
    import hostproc
    from phone import paired_phone
    lan = Lan()
    for a in addresses:
        lan.add_address(a)
    host = hostproc.Host()
    try:
        host.wait_listening()
        phone = paired_phone(host)
        port, token, code, sid = start_browser_cast(phone, audio=False)
        yield lan, phone, port, token, code, sid
    except Exception:
        print(host.log()[-3000:])
        raise
    finally:
        host.stop()
        lan.close()


def pings_answered(lan, port, token, stranger, count, settle, every, timeout):
    """The viewer's page polling its ping beside a stranger: starts the thread `stranger` (one that stops when its
    `stop` event is set), gives it `settle` s to take its places, then asks the ping `count` times, `every` s
    apart, from the browser's machine. How many were answered "ok"; the stranger is stopped in any case."""
    stranger.start()
    answered = 0
    try:
        time.sleep(settle)
        for _ in range(count):
            try:
                status, _, body = lan.http(port, "/c/%s/ping" % token, timeout=timeout)
                answered += status == "HTTP/1.1 200 OK" and body == b"ok"
            except OSError:
                pass
            time.sleep(every)
    finally:
        stranger.stop.set()
        stranger.join(10)
    return answered


def wait_viewers(phone, n, timeout=10):
    """Reads cast.status messages until one counts n browser viewers."""
    deadline = time.time() + timeout
    while True:
        m = phone.recv("cast.status", timeout=max(0.1, deadline - time.time()))
        if m.get("viewers") == n:
            return m


def set_computer_name(name):
    """The host reads the computer's name from the host name when no pretty name is configured."""
    if _libc.unshare(CLONE_NEWUTS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    raw = name.encode()
    if _libc.sethostname(raw, len(raw)) != 0:
        raise OSError(ctypes.get_errno(), "sethostname")
