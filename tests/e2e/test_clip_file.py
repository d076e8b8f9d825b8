"""Files both ways between the phone and the desktop clipboard, and arming the walk-away lock, through the
real host: pushed files land in the download folder and on the X clipboard (read back by xclip); the
clipboard's file is pulled in pieces; hostile names stay inside the folder."""
import base64
import os
import subprocess
import sys
import time

import hostproc
from phone import paired_phone

PIECE = 49152


def xclip_out(display, target):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, timeout=10).stdout


def wait_host_let_go(timeout=10):
    """Waits until the host holds no connection on its port (it has seen the phone go), so that the next phone
    becomes the live one rather than a second connection on probation."""
    deadline = time.time() + timeout
    port = "%04X" % hostproc.PORT
    while time.time() < deadline:
        held = False
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    held = held or (local.endswith(":" + port) and state != "0A")  # 0A: listening
        if not held:
            return
        time.sleep(0.02)
    raise TimeoutError("the host kept the phone's connection")


def push(phone, pid, name, data, piece=30000):
    phone.send({"t": "clip.file.push", "id": pid, "name": name, "size": len(data)})
    ok = phone.recv("clip.file.ok")
    assert ok == {"t": "clip.file.ok", "id": str(pid)}, ok
    for at in range(0, len(data), piece):
        phone.send({"t": "clip.file.chunk", "id": pid, "data": base64.b64encode(data[at:at + piece]).decode()})
    phone.send({"t": "clip.file.done", "id": pid})
    return phone.recv()


def pull(phone, pid):
    phone.send({"t": "clip.file.pull", "id": pid})
    first = phone.recv(timeout=20)
    if first["t"] != "clip.file.meta":
        return first, []
    pieces = []
    while True:
        m = phone.recv(timeout=20)
        if m["t"] == "clip.file.done":
            assert m == {"t": "clip.file.done", "id": str(pid)}, m
            return first, pieces
        assert m["t"] == "clip.file.chunk" and m["seq"] == len(pieces), m
        pieces.append(base64.b64decode(m["data"], validate=True))


def main():
    hostproc.isolate()
    with hostproc.Host() as host:
        host.wait_listening()
        phone = paired_phone(host)
        folder = os.path.join(host.home, "Downloads", "Quillora")

        # Push: saved byte-exact, named by its absolute path, offered to file managers on the clipboard.
        data = os.urandom(100_000)
        saved = push(phone, 7, "C:\\Users\\ann\\..\\notes.txt", data)
        path = os.path.join(folder, "notes.txt")
        assert saved == {"t": "clip.file.saved", "id": "7", "path": path}, saved
        with open(path, "rb") as f:
            assert f.read() == data
        uri = "file://" + path
        assert xclip_out(host.xvfb.display, "text/uri-list").strip() == uri.encode()
        assert xclip_out(host.xvfb.display, "x-special/gnome-copied-files") == b"copy\n" + uri.encode()
        assert host.wait_log("clipboard file saved: notes.txt (100000 bytes)")

        # The same name again, and names that try to leave the folder.
        assert push(phone, "a", "notes.txt", b"second")["path"] == os.path.join(folder, "notes (2).txt")
        for i, name in enumerate(["../../x", "/etc/passwd", "a/", ".."]):
            r = push(phone, "h%d" % i, name, b"hostile")
            assert r["t"] == "clip.file.saved" and os.path.dirname(r["path"]) == folder, r
        assert not os.path.exists(os.path.join(host.home, "x"))
        # Names that would show as another: a line break, and a direction override ("exe.png" on screen).
        for i, name in enumerate(["bad\nname", "\u202egnp.exe"]):
            phone.send({"t": "clip.file.push", "id": "nl%d" % i, "name": name, "size": 1})
            assert phone.recv() == {"t": "clip.file.err", "id": "nl%d" % i, "reason": "corrupt"}, name

        # Pull of the clipboard's file (the 100,000 bytes pushed first, put back on the clipboard by xclip).
        xclip = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"],
                                 stdin=subprocess.PIPE, env=dict(os.environ, DISPLAY=host.xvfb.display))
        xclip.communicate(uri.encode() + b"\r\n", timeout=10)
        time.sleep(0.3)
        meta, pieces = pull(phone, 42)
        assert meta == {"t": "clip.file.meta", "id": "42", "name": "notes.txt", "size": 100000}, meta
        assert [len(p) for p in pieces] == [PIECE, PIECE, 1696]
        assert b"".join(pieces) == data
        assert host.wait_log("clipboard file sent: notes.txt (100000 bytes)")

        # A text-only clipboard has no file to pull.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"just text", timeout=10,
                       env=dict(os.environ, DISPLAY=host.xvfb.display))
        time.sleep(0.3)
        err, _ = pull(phone, "t")
        assert err == {"t": "clip.file.err", "id": "t", "reason": "nofile"}, err

        # Too large a push is refused up front.
        phone.send({"t": "clip.file.push", "id": "big", "name": "big.bin", "size": 33554433})
        assert phone.recv() == {"t": "clip.file.err", "id": "big", "reason": "toolarge"}

        # A push whose connection drops halfway: another paired phone's pieces and done with its id change
        # nothing, and the first phone's late done is refused as short; nothing is saved or put on the clipboard.
        before = sorted(os.listdir(folder))
        phone.send({"t": "clip.file.push", "id": "half", "name": "half.bin", "size": 100_000})
        assert phone.recv("clip.file.ok") == {"t": "clip.file.ok", "id": "half"}
        phone.send({"t": "clip.file.chunk", "id": "half", "data": base64.b64encode(data[:50_000]).decode()})
        phone.send({"t": "ping"})
        phone.recv("pong")
        phone.close()
        wait_host_let_go()
        other = paired_phone(host, name="Other Phone")
        other.recv("perms")
        other.send({"t": "clip.file.chunk", "id": "half", "data": base64.b64encode(data[50_000:]).decode()})
        other.send({"t": "clip.file.done", "id": "half"})
        other.send({"t": "ping"})
        answer = other.recv()
        assert answer["t"] == "pong", answer
        other.close()
        wait_host_let_go()
        phone.reconnect()
        phone.send({"t": "clip.file.done", "id": "half"})
        assert phone.recv("clip.file.err") == {"t": "clip.file.err", "id": "half", "reason": "corrupt"}
        assert host.wait_log("clipboard file ended short: half.bin (50000 of 100000 bytes) — not saved")
        assert sorted(os.listdir(folder)) == before
        assert b"half.bin" not in xclip_out(host.xvfb.display, "text/uri-list")

        # Arming the walk-away lock: "searching" at once; this machine has no adapter, which is logged.
        phone.send({"t": "prox.arm", "tok": "0a1b2c3d", "near": -70, "grace": 30})
        prox = phone.recv("prox")
        assert prox == {"t": "prox", "state": "searching"}, prox
        assert host.wait_log("proximity searching")
        assert host.wait_log("proximity: no Bluetooth adapter, cannot search for the phone"), host.log()
        phone.send({"t": "prox.disarm"})
        assert host.wait_log("proximity disarmed")
        phone.close()
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
