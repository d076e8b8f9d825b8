#!/usr/bin/env python3
"""The shaped-link bandwidth test (tests/e2e/test_cast_bwe_link.py) run several times over one set of its
fixtures (the encoded ladder, the LAN, the browser): how many runs pass and, for each, when the estimate first
reached 70 % of the 8 Mbit/s link, the queueing delay's p90 there, how long it took to fall under 3.3 Mbit/s
after the step to 3 Mbit/s and to climb back after the step back, the queueing delay and lost probes in the 5 s
after the step down, the sidecar's count of retransmissions sent and held back, and the estimates. Run it alone on
a quiet machine. Needs root (namespaces), chromium, node, ffmpeg and tc; the sidecar is the one beside
build/QuilloraHost/QuilloraHost, or beside QUILLORA_HOST_BIN. Prints one JSON object.
    bench/bench_cast_bwe_link.py [runs]"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5

import test_cast_bwe_link as link  # noqa: E402  (moves this process into namespaces of its own)


class Outcomes(unittest.TestResult):
    """Each run's failure (None when it passed), in order; errors of the fixtures are kept apart."""

    def __init__(self):
        super().__init__()
        self.outcomes = []

    def addSuccess(self, test):
        super().addSuccess(test)
        self.outcomes.append(None)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcomes.append((str(err[1]).splitlines() or [repr(err[1])])[0][:300])

    def addError(self, test, err):
        super().addError(test, err)
        if isinstance(test, link.ShapedLink):
            self.outcomes.append("error: " + (str(err[1]).splitlines() or [repr(err[1])])[0][:300])


result = Outcomes()
unittest.TestSuite(link.ShapedLink("test_the_estimate_follows_the_link_rate") for _ in range(runs)).run(result)
details = []
for figures, failure in zip(link.FIGURES, result.outcomes):
    details.append(dict(figures, passed=failure is None, **({"failure": failure} if failure else {})))
print(json.dumps({"runs": len(result.outcomes), "passed": result.outcomes.count(None),
                  "setup_errors": [str(e[1])[:300] for t, e in result.errors if not isinstance(t, link.ShapedLink)],
                  "load_average_1min": os.getloadavg()[0], "cpus": os.cpu_count(), "details": details}))
