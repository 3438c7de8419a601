#!/usr/bin/python3
"""The sound server as the program meets it on a desktop: restarted while a file plays and while the
output rests, and asked what the program's stream is. Run on each server scripts/with-desktop
starts (PipeWire by default, PulseAudio with ARDAVEL_SOUND_SERVER=pulseaudio):

    scripts/with-desktop /usr/bin/python3 tests/e2e/server_restart.py server-restart \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness.common import Failure, centre, run, wait_for  # noqa: E402
from harness.layout import PLAY_BUTTON  # noqa: E402
from harness.measure import ms, play_click_to_sound  # noqa: E402
from harness.recording import RATE, TimedMonitor  # noqa: E402
from harness.reference import first_heard  # noqa: E402
from harness.scenario import Scenario, close_and_judge, main  # noqa: E402
from scenarios.timing import TIMING_PLAY_MS  # noqa: E402

SOUND_SERVER = os.path.join(HERE, "..", "..", "scripts", "sound-server")
TITLE = "Tone for a restart \u00e9t\u00e9"
LEVEL = 0.5
BACK_WITHIN_S = 1.0  # the sound is back by itself this long after the restarted server answers


def restart_server():
    """Restarts the private server; returns when it answers again (its script waits for that)."""
    run([SOUND_SERVER, "--restart"], timeout=60)
    return time.monotonic()


def stream_properties(pid):
    """The properties of the program's stream as the server lists them (`pactl list sink-inputs`),
    as a dict; empty while the program has no stream."""
    text = run(["pactl", "list", "sink-inputs"])
    # A native PipeWire stream's node carries no process id: there it is the program's by name.
    blocks = text.split("Sink Input #")[1:]
    ours = [b for b in blocks if f'application.process.id = "{pid}"' in b] \
        or [b for b in blocks if 'node.name = "Ardavel"' in b]
    for block in ours:
        values = {}
        for line in block.splitlines():
            key, equals, value = line.strip().partition(" = ")
            if equals and value.startswith('"') and value.endswith('"'):
                values[key] = value[1:-1]
        return values
    return {}


def check_properties(pid, when):
    wanted = {"application.name": "Ardavel", "application.icon_name": "org.ardavel.Ardavel", "media.name": TITLE}
    found = {}

    def right():
        found.clear()
        found.update(stream_properties(pid))
        return all(found.get(key) == value for key, value in wanted.items()) \
            and found.get("media.role", "").lower() == "music"

    if not wait_for(right, 3.0, 0.1):
        shown = {key: found.get(key) for key in (*wanted, "media.role")}
        raise Failure(f"{when}, the server lists the program's stream with {shown}, expected {wanted} and role Music")


def heard_after(mark_time, monitor, mark):
    """When the first frame from `mark` on was heard, and how late after `mark_time`; None if none."""
    first = first_heard(monitor, mark)
    return None if first is None else (first, monitor.time_of(first)[0] - mark_time)


def scenario_server_restart(s):
    """A tone file plays; the sound server restarts: the tone comes back by itself within a second
    of the server answering, at its level and never beyond full scale. Then
    Stop, and the server restarts while the output rests: the next click on Play is heard at once.
    Each time the server lists the stream as the program's, titled by the file's tag."""
    seconds = 40.0
    t = np.arange(int(seconds * RATE)) / RATE
    sine = LEVEL * np.sin(2 * np.pi * 1000.0 * t)
    plain = s.write("tone.wav", np.column_stack([sine, sine]), "-b", "16")
    path = s.encode("tone.flac", plain, "-metadata", f"title={TITLE}")
    app = s.app_with(path)
    app.press_play()
    check_properties(app.pid, "playing")
    summary = []

    # 1. Restarted while playing.
    time.sleep(1.0)
    back = restart_server()
    monitor = TimedMonitor(rate=RATE, latency_ms=5)
    try:
        time.sleep(BACK_WITHIN_S + 1.5)
        heard = heard_after(back, monitor, 0)
        recorded = monitor.samples(0)
    finally:
        monitor.stop()
    if heard is None:
        raise Failure(f"nothing was heard in the {BACK_WITHIN_S + 1.5:.1f} s after the server came back "
                      f"({app.screenshot('silent').path})")
    first, late = heard
    if late > BACK_WITHIN_S:
        raise Failure(f"the sound came back {late:.2f} s after the server did (limit {BACK_WITHIN_S:.1f} s)")
    tail = recorded[-int(0.5 * RATE):, 0]
    level = np.sqrt(2.0 * np.mean(tail ** 2))
    peak = np.abs(recorded).max()
    if abs(level - LEVEL) > 0.02 or peak > LEVEL * 1.02:
        raise Failure(f"after the restart the tone is at {level:.3f} peaking at {peak:.3f}, expected {LEVEL}")
    if not np.isfinite(recorded).all():
        raise Failure("after the restart the sink played a sample that is not a number")
    check_properties(app.pid, "after the restart while playing")
    summary.append(f"playing: back {late * 1000:.0f} ms after the server, at {level:.3f}")

    # 2. Restarted while the output rests: the next Play is heard at once.
    app.click(*centre(PLAY_BUTTON))
    app.park_pointer()
    app.wait_for_button(False, 5, "stopped")
    time.sleep(1.5)  # the displays settle and the output rests
    restart_server()
    time.sleep(1.5)
    play = ms(play_click_to_sound(app))
    if play is None:
        raise Failure(f"Play after a restart at rest was not heard ({app.screenshot('silent-rest').path})")
    if play > TIMING_PLAY_MS:
        raise Failure(f"Play after a restart at rest heard {play:+.0f} ms after the click "
                      f"(limit {TIMING_PLAY_MS:+.0f} ms)")
    check_properties(app.pid, "after the restart at rest")
    summary.append(f"at rest: Play heard {play:+.0f} ms after the click")

    close_and_judge(app, [], f"files in {s.work}")
    server = "PipeWire" if "PipeWire" in run(["pactl", "info"]) else "PulseAudio"
    return f"on {server}: " + "; ".join(summary)


SCENARIOS = {"server-restart": scenario_server_restart}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, Scenario, __doc__))
