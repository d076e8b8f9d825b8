"""A private system bus and an Avahi daemon that may only use loopback, for tests that run inside the network
and mount namespaces of hostproc.isolate(): nothing they publish or browse leaves the namespace."""
import os
import subprocess
import time

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={sock}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_type="*"/><allow receive_type="*"/></policy>
</busconfig>
"""
AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class AvahiLab:
    def __init__(self):
        # Only loopback exists here, and it must carry multicast for mDNS.
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
        self.dir = "/tmp/avahi-test"
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "system_bus_socket")
        if os.path.exists(self.sock):
            os.unlink(self.sock)  # an earlier test's: waiting for the bus must wait for this one
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.sock)
        self.bus = self.avahi = None
        self.procs = []

    def start(self):
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONF.format(sock=self.sock))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF)
        self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", os.path.join(self.dir, "bus.conf")])
        for _ in range(100):
            if os.path.exists(self.sock):
                break
            time.sleep(0.05)
        # The daemon gets an empty /run of its own for its pid file and socket: a mkdir here would write the
        # machine's /run (a private mount namespace still shares its directories), and a machine where
        # avahi-daemon never ran has no /run/avahi-daemon to mount over.
        self.avahi = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && "
                                       'exec avahi-daemon "$@"', "avahi-daemon",
                                       "-f", os.path.join(self.dir, "avahi.conf"), "--no-drop-root", "--no-chroot",
                                       "--no-rlimits"], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def publish(self, name, stype, port, *txt):
        """Publishes a service until stop(); returns once the daemon has it (a daemon still starting is waited
        for)."""
        deadline = time.time() + 20
        while time.time() < deadline:
            p = subprocess.Popen(["avahi-publish", "-s", name, stype, str(port)] + list(txt), env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            line = p.stdout.readline()
            if "Established" in line:
                self.procs.append(p)
                return p
            p.kill()
            p.wait()
            time.sleep(0.2)
        raise RuntimeError("avahi-publish never got %s established" % name)

    def stop(self):
        for p in reversed(self.procs + [self.avahi, self.bus]):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
