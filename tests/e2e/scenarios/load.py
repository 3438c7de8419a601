"""No gaps: short and long files played on a quiet machine and beside busy loops, and what the
sound server holds ahead meanwhile."""

import os
from signal import SIGKILL
import subprocess
import threading
import time

from harness.common import Failure, die_with_harness
from harness.recording import RATE, renders_in_the_graph, server_headroom
from harness.reference import active_span, dropouts, music
from harness.scenario import play_to_end


class BusyLoops:
    """Shell loops that keep the CPU busy the way a build does, starting one short process after
    another, each in a session of its own like a build started elsewhere on the machine. (Loops
    that only spin in user space delay the sound far less than ones that keep the kernel busy.)"""

    def __init__(self, count=2):
        self.count = count
        self.processes = []

    def __enter__(self):
        self.processes = [subprocess.Popen(["sh", "-c", "while :; do /bin/true; done"], start_new_session=True,
                                           preexec_fn=die_with_harness) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            os.killpg(process.pid, SIGKILL)
            process.wait(timeout=10)


def scenario_no_gaps(s, short_files=True):
    """Short files (1 to 5 s), each played twice on a quiet machine and twice beside two busy loops,
    then a 60 s file beside the loops: not one gap of silence is heard, and each whole file is."""
    short = [(seconds, s.write(f"music-{seconds}s.wav", music(seconds, 10 + seconds), "-b", "16"))
             for seconds in ((1, 2, 3, 4, 5) if short_files else ())]
    long_seconds = 60
    long_path = s.write("music-60s.wav", music(long_seconds, 20), "-b", "16")
    app = s.app()
    plays, problems = [], []

    def check(recording, seconds, name):
        gaps = dropouts(recording)
        span = active_span(recording)
        heard = 0.0 if span is None else (span[1] - span[0]) / RATE
        plays.append(name)
        if gaps or abs(heard - seconds) > 0.05:
            where = ", ".join(f"{1000 * length / RATE:.1f} ms at {start / RATE:.3f} s" for start, length in gaps)
            problems.append(f"{name}: {len(gaps)} gap(s){' (' + where + ')' if where else ''}, "
                            f"{heard:.3f} s heard of {seconds} s{s.recorders[-1].server_note(gaps)} "
                            f"(recording {s.file(name + '.raw')})")

    for seconds, path in short:
        app.choose_file(path)
        for busy in (False, True):
            with BusyLoops(2 if busy else 0):
                for take in (1, 2):
                    name = f"{seconds}s-{'busy' if busy else 'quiet'}-{take}"
                    check(play_to_end(app, s, path, seconds, name), seconds, name)

    # The long file on a busy machine: the gaps come with the load, so most of the time goes there.
    # Builds on this machine have stalled the threads between the program and the server for 40 ms
    # without a gap, and for longer with one: the server should hold more than twice that while the
    # file plays (a stream at rest, with nothing playing, holds nothing).
    app.choose_file(long_path)
    headroom = []

    def look_at_headroom():
        time.sleep(3.0)
        headroom.append(server_headroom(app.pid))

    looker = threading.Thread(target=look_at_headroom, daemon=True)
    with BusyLoops(2):
        looker.start()
        check(play_to_end(app, s, long_path, long_seconds, "60s-busy"), long_seconds, "60s-busy")
    looker.join(30)
    headroom = headroom[0] if headroom else None
    native = renders_in_the_graph(app.pid)
    if headroom is None or (headroom < 0.1 and not native):
        problems.append("the sound server holds " + ("no stream of the program's" if headroom is None else
                                                     f"only {1000 * headroom:.0f} ms of the program's sound")
                        + " ahead of what is heard while playing, less than 100 ms")

    load = os.getloadavg()[0]
    status, _ = app.close()
    if problems:
        raise Failure(f"{len(problems)} problem(s) in {len(plays)} plays: " + "; ".join(problems)
                      + f" (load average {load:.1f})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return (f"{len(plays)} plays, no gap; the server holds {1000 * headroom:.0f} ms ahead"
            + (" (a stream of the graph's own, rendered in its real-time cycle)" if native else "")
            + f" (load average {load:.1f})")


def scenario_no_gaps_under_load(s):
    """The no-gaps scenario's long part alone: the 60 s file beside two busy loops, where the gaps
    come if they come, and what the server holds ahead meanwhile."""
    return scenario_no_gaps(s, short_files=False)
