"""The screen view, pointing and the edges on GNOME's logical layout (the experimental feature
`scale-monitor-framebuffer`, which fractional scaling needs) on a 2560x1440 monitor: at scale 2 and at the
fractional scale mutter offers nearest 1.5. Xwayland and the portal count logical pixels there, the stream
the monitor's pixels."""
import os
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession  # noqa: E402
import wayland_scaling  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = GnomeSession(size=(2560, 1440), features=["scale-monitor-framebuffer"])
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


class LogicalA_Scale2(wayland_scaling.ScaleChecks, unittest.TestCase):
    NAME = "logical 2"
    UNITS = 1.0
    BACKING = 2.0

    @classmethod
    def setUpClass(cls):
        wayland_scaling.start_case(cls, SESSION, "2")

    @classmethod
    def tearDownClass(cls):
        wayland_scaling.stop_case(cls)


class LogicalB_Fractional(wayland_scaling.ScaleChecks, unittest.TestCase):
    UNITS = 1.0

    @classmethod
    def setUpClass(cls):
        offered = [float(s) for s in SESSION.display_config("scales").split()]
        fractional = min((s for s in offered if s != int(s)), key=lambda s: abs(s - 1.5))
        cls.BACKING = fractional
        cls.NAME = "logical %.4f" % fractional
        wayland_scaling.start_case(cls, SESSION, repr(fractional))

    @classmethod
    def tearDownClass(cls):
        wayland_scaling.stop_case(cls)


if __name__ == "__main__":
    unittest.main()
