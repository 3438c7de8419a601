"""What every part of the harness shares: progress notes on one clock, the failure a test
reports, helper commands, polling, and the run's end on a signal."""

import ctypes
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

STARTED = time.monotonic()

# Where note() writes its progress lines; None keeps them back (the measurements print tables).
NOTES = sys.stdout


def note(message):
    """Progress with the time since the run began; ctest shows it when a scenario fails."""
    if NOTES is not None:
        print(f"[{time.monotonic() - STARTED:6.2f} s] {message}", file=NOTES, flush=True)


class Failure(Exception):
    pass


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def line(start, end, steps):
    """Points from start to end in equal steps, both ends included: a straight drag."""
    (x0, y0), (x1, y1) = start, end
    return [(x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps) for i in range(steps + 1)]


def run(args, timeout=30, check=True, background=False):
    """Runs a helper and returns its output; `background` ones (screenshots, encoding) yield the
    CPU to the program's sound."""
    args = [str(a) for a in args]
    if background:
        args = ["nice", "-n", "15", *args]
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def wait_for(predicate, timeout, interval=0.05):
    """Polls until predicate() returns something truthy; returns it, or None on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def missing_desktop():
    """What a run needs and cannot reach (None when both are there): scripts/with-desktop gives both."""
    for tool, what in ((["xdpyinfo"], "no X display"), (["pactl", "info"], "no sound server")):
        if subprocess.run(tool, capture_output=True).returncode != 0:
            return what
    return None


def fail_on_signals():
    """SIGTERM (ctest's time-out) and SIGINT end the run as a failure, so that it still cleans up."""
    def interrupted(signum, frame):
        raise Failure(f"interrupted by signal {signum}")

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)


def die_with_harness():
    """Runs in a child before it starts: it is killed when the harness goes (ctest's time-out kills
    the harness, and the program, in a session of its own, would otherwise live on)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
