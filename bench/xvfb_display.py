"""A private Xvfb display for the benchmark scripts: the first free display number, as Xvfb reports it."""
import os
import subprocess


def start(screen="1920x1080x24"):
    """Returns the Xvfb process and its display name (":N")."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        num += os.read(r, 16)
    os.close(r)
    return xvfb, ":" + num.decode().strip()
