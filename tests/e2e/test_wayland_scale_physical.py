"""The screen view, pointing and the edges on GNOME at scale 2 in its default (physical) layout: Xwayland and the
stream count the monitor's 2560x1440 pixels, the windows 1280x720 logical ones; the lens counts logical pixels."""
import os
import unittest

import hostproc

hostproc.isolate()

from gnome_session import GnomeSession  # noqa: E402
import wayland_scaling  # noqa: E402

SESSION = None


def setUpModule():
    global SESSION
    SESSION = GnomeSession(size=(2560, 1440))
    os.environ["XAUTHORITY"] = SESSION.env["XAUTHORITY"]


def tearDownModule():
    SESSION.stop()


class PhysicalLayoutScale2(wayland_scaling.ScaleChecks, unittest.TestCase):
    NAME = "physical 2"
    UNITS = 2.0
    BACKING = 2.0

    @classmethod
    def setUpClass(cls):
        wayland_scaling.start_case(cls, SESSION, "2")

    @classmethod
    def tearDownClass(cls):
        wayland_scaling.stop_case(cls)


if __name__ == "__main__":
    unittest.main()
