"""The displays and the waveform: meters and spectrum at a sine's computed level, the play-head
moving by itself, and seeks by dragging on the waveform."""

import math
import time

import numpy as np

from harness.app import play_head_x
from harness.common import Failure
from harness.layout import BAR_PITCH, METER_HEIGHT, METER_TOP, METER_WIDTH, METERS, SPECTRUM, WAVEFORM
from harness.recording import RATE
from harness.reference import describe_runs, expected_spectrum_levels, positions, ramp, runs
from harness.scenario import close_and_judge


def scenario_displays(s):
    """A full-scale 1 kHz sine: meters at 0 dB peak and -3.01 dB RMS, the 1000 Hz band at its computed height."""
    n = 8 * RATE
    sine = np.sin(2 * np.pi * 1000.0 * np.arange(n) / RATE)
    path = s.write("sine1k.wav", np.column_stack([sine, sine]), "-e", "floating-point", "-b", "32")
    app = s.app_with(path)
    app.press_play()
    played_at = time.monotonic()
    band = 32
    band_bin = int(1000 * 2048 / RATE)
    candidates = []
    for level in expected_spectrum_levels(1000.0, band_bin):
        shown = int(np.float32(level) * np.float32(1.1))
        candidates.append(405.0 - 3.9 * (shown + 100))
    spectrum_x = int(SPECTRUM[0] + BAR_PITCH * band + 0.4 * BAR_PITCH)

    def measure():
        shot = app.screenshot("sine-1k")
        problems, tops = [], []
        for name, x in METERS.items():
            db = 0.0 if "peak" in name else 20 * math.log10(math.sqrt(0.5))
            bar = min(METER_HEIGHT, int(METER_HEIGHT * (db + 100) / 103))
            expected = METER_TOP + METER_HEIGHT - bar
            top = shot.top_of_bar(x + METER_WIDTH // 2, METER_TOP, METER_TOP + METER_HEIGHT)
            tops.append(f"{name} {top}")
            if top is None or abs(top - expected) > 1:
                problems.append(f"{name} meter bar top at y={top} (expected {expected}: {bar} px for {db:.2f} dB)")
        top = shot.top_of_bar(spectrum_x, SPECTRUM[1], SPECTRUM[1] + SPECTRUM[3])
        tops.append(f"1000 Hz band {top}")
        if top is None or min(abs(top - c) for c in candidates) > 2:
            problems.append(f"1000 Hz spectrum bar (band 32, x={spectrum_x}) top at y={top}, expected "
                            + " or ".join(f"{c:.1f}" for c in candidates) + " (within 2 px)")
        return shot, problems, tops

    # The meters respond within a block, the bars within a few frames; a busy machine may take longer.
    time.sleep(1.0)
    deadline = time.monotonic() + 6.0
    shot, problems, tops = measure()
    while problems and time.monotonic() < deadline:
        time.sleep(0.5)
        shot, problems, tops = measure()

    # Longer than the window's own refresh outlasts the last input (3 s): the displays' ticks
    # paint by themselves, so the play-head keeps moving (22 px in half a second of the 8 s file).
    time.sleep(max(0.0, played_at + 4.0 - time.monotonic()))
    heads = [play_head_x(app.screenshot("play-head-4s")), None]
    time.sleep(0.5)
    heads[1] = play_head_x(app.screenshot("play-head-4.5s"))
    if None in heads or heads[1] - heads[0] < 15:
        problems.append(f"4 s after the last input the play-head went from x={heads[0]} to x={heads[1]} "
                        "in 0.5 s (expected about 22 px on)")
    status, _ = app.close()
    if problems:
        raise Failure("; ".join(problems) + f" ({shot.path})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return "bar tops at y: " + ", ".join(tops) + f"; play-head 4 s after the last input at x={heads[0]:.1f}, then {heads[1]:.1f}"


def scenario_seek(s):
    """Dragging across the waveform moves the playback and the play-head; ending left of it goes to the start."""
    seconds = 60.0
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    app = s.app_with(path)
    recorder = s.record("seek.raw")
    app.press_play()
    time.sleep(1.5)
    wx, wy, ww, wh = WAVEFORM
    mid = wy + wh // 2
    target = 250
    dragged = app.drag([(wx + 60, mid), (wx + 120, mid), (wx + 180, mid), (wx + target, mid)])
    app.park_pointer()
    time.sleep(1.0)
    shot1 = app.screenshot("after-drag")
    expected1 = wx + ww * (target / ww + (app.last_shot_time - dragged) / seconds)
    head1 = play_head_x(shot1)
    dragged = app.drag([(wx + 200, mid), (wx + 150, mid), (wx + 60, mid), (wx - 40, mid)])
    app.park_pointer()
    time.sleep(1.0)
    shot2 = app.screenshot("after-drag-left")
    expected2 = wx + ww * (app.last_shot_time - dragged) / seconds
    head2 = play_head_x(shot2)
    time.sleep(0.5)
    recording = recorder.stop()
    found = runs(positions(recording, seconds))
    problems = []
    jump_to = target / ww * seconds
    after_first = [r for r in found if abs(r[1] - jump_to) < 0.3 and r[3] > 0.6]
    if not after_first:
        problems.append(f"the drag to x={wx + target} should continue playback from {jump_to:.2f} s, "
                        f"but the recording plays {describe_runs(found)}")
    last = found[-1] if found else None
    if last is None or abs(last[1]) > 0.3 or (after_first and last[0] <= after_first[0][0]):
        problems.append(f"the drag ending left of the view should continue playback from 0 s, "
                        f"but the recording plays {describe_runs(found)}")
    for head, expected, shot in [(head1, expected1, shot1), (head2, expected2, shot2)]:
        # 6 pixels a second: the tolerance covers the screenshot's and the repaint's delay on a busy machine.
        if head is None or abs(head - expected) > 5:
            problems.append(f"play-head at x={head if head is None else round(head, 1)}, expected {expected:.1f} ({shot.path})")
    close_and_judge(app, problems, f"recording {s.file('seek.raw')}")
    return (f"runs {describe_runs(found)}; play-head at {head1:.1f} (expected {expected1:.1f}) "
            f"and {head2:.1f} (expected {expected2:.1f})")
