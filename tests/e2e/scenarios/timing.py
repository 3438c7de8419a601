"""When things are shown and heard, against the moment the sound reaches the sound server: the
displays, Stop, Play and a seek, measured in the real window; and the sink's suspend while the
program rests."""

import math
import os
import time

import numpy as np

from harness.common import Failure, centre, note, wait_for
from harness.layout import BAR_PITCH, METER_WIDTH, METERS, PLAY_BUTTON, SPECTRUM, WAVEFORM
from harness.measure import ms, play_click_to_sound
from harness.recording import RATE, ServerLog, TimedMonitor, server_suspends_idle_sinks, sink_state
from harness.reference import first_heard, last_heard, ramp
from harness.scenario import close_and_judge
from harness.x11 import ScreenPoller, fake_click, fake_pointer, root_area

# What the displays, Stop, Play and a seek keep to, in milliseconds, against the time the sound
# reaches the sound server's sink (its monitor, stamped as it arrives).
TIMING_RUNS = 5                 # runs of each kind, every one of which must pass
TIMING_DISPLAY_MS = 40.0        # meter and spectrum light within this of the tone being heard, either way
TIMING_STOP_MS = 40.0           # silent within this after the Stop click
TIMING_PLAY_MS = 50.0           # heard within this after the Play click (190-229 ms measured before the drops)
TIMING_SEEK_MS = 40.0           # the play-head moves within this of the sound's jump, either way
TIMING_POLL_S = 0.002           # the screen is read this often
TIMING_POLL_DOUBT_MS = 10.0     # a reading whose look-to-look span is wider than twice this is taken again
# A few pixels near the foot of the left peak meter and of the 1 kHz band's bar (band 32): they
# light as soon as either shows anything.
METER_PROBE = (METERS["left peak"] + 3, 400, METER_WIDTH - 6, 4)
SPECTRUM_PROBE = (int(SPECTRUM[0] + 32 * BAR_PITCH) + 2, 400, 4, 4)
PLAY_HEAD_ROW = (WAVEFORM[0] + 1, WAVEFORM[1] + 1, WAVEFORM[2] - 2, 1)


def is_lit(pixels):
    """Any pixel of a display probe brighter than its black field."""
    return pixels is not None and int(pixels.max()) > 60


def lit_probes(pixels):
    return is_lit(pixels["meter"]), is_lit(pixels["spectrum"])


def head_column(pixels):
    """The play-head's x in the panel from its row, as play_head_x reads it from a screenshot."""
    row = pixels["head"][0].astype(int)
    r, g, b = row[:, 0], row[:, 1], row[:, 2]
    orange = np.flatnonzero((r > 80) & (b < 60) & (0.3 * r < g) & (g < 0.8 * r))
    return PLAY_HEAD_ROW[0] + float(orange.mean()) if len(orange) else None


def figures(values):
    return ", ".join("?" if v is None else f"{v:+.0f}" for v in values)


def worst(values):
    """The figure farthest from zero (None, a figure that could not be had, counts as worst)."""
    if any(v is None for v in values) or not values:
        return None
    return max(values, key=abs)


class DisplayProbes:
    """The meter's and the spectrum's probes read from the screen every TIMING_POLL_S seconds."""

    def __init__(self, app):
        self.app = app
        self.poller = ScreenPoller({"meter": self.screen_rect(METER_PROBE),
                                                   "spectrum": self.screen_rect(SPECTRUM_PROBE)},
                                                  lit_probes, TIMING_POLL_S)

    def screen_rect(self, rect):
        return (*self.app.screen(rect[0], rect[1]), rect[2], rect[3])

    def stop(self):
        self.poller.stop()

    def lit(self, which, after=None):
        """(time, uncertainty) when the display first lit; None if it never did; (None, None) if
        it was lit at the first look."""
        index = 0 if which == "meter" else 1
        return self.poller.first_change(lambda value: value[index], after)


def wait_until_dark(app, timeout=15.0):
    """The meters and bars fall slowly after a stop: the next run starts once both probes are dark."""
    def dark():
        return not any(is_lit(root_area(*app.screen(r[0], r[1]), r[2], r[3]))
                       for r in (METER_PROBE, SPECTRUM_PROBE))

    if not wait_for(dark, timeout, 0.05):
        raise Failure(f"the meter and the 1 kHz bar stayed lit {timeout:.0f} s after Stop "
                      f"({app.screenshot('still-lit').path})")


def timed_play_stop(app, monitor, play_for, silent_seconds):
    """Plays the loaded file from its start with one click, clicks Stop `play_for` seconds later
    and returns what was measured (times on time.monotonic()'s clock): the clicks, the first and
    last samples heard, and when the meter and the spectrum lit."""
    button = app.screen(*centre(PLAY_BUTTON))
    wait_until_dark(app)
    mark = monitor.frames()
    # The probes look at the dark displays before the click: on a busy machine a poller started
    # after it has found them already lit.
    probes = DisplayProbes(app)
    try:
        if not wait_for(lambda: probes.poller.looks, 5.0, 0.002):
            raise Failure("the screen could not be read")
        clicked = fake_click(*button)
        time.sleep(0.5)
        if not app.is_playing():
            raise Failure(f"a click on Play did not start playback ({app.screenshot('not-playing').path})")
        time.sleep(play_for - 0.5)
        stopped = fake_pointer(button=1, press=True)
        fake_pointer(button=1, press=False)
        time.sleep(0.6)
    finally:
        probes.stop()
    if app.is_playing():
        raise Failure(f"a click on Stop did not stop playback ({app.screenshot('not-stopped').path})")
    first, last = first_heard(monitor, mark), last_heard(monitor, mark)
    if first is None:
        raise Failure(f"nothing was heard after the click on Play (load average {os.getloadavg()[0]:.1f})")
    heard, lateness = monitor.time_of(first)
    taken = {"play": ms(heard - clicked - silent_seconds), "stop": ms(monitor.time_of(last)[0] - stopped),
           "lateness": ms(lateness), "doubt": 0.0}
    for which in ("meter", "spectrum"):
        lit = probes.lit(which)
        if lit is None or lit[0] is None:
            taken[which] = None
            taken[which + " note"] = "never lit" if lit is None else "lit before Play"
        else:
            taken[which] = ms(lit[0] - heard)
            taken["doubt"] = max(taken["doubt"], ms(lit[1]))
    return taken


def measured_runs(measure, what):
    """TIMING_RUNS runs of `measure`, each read from the screen closely enough; a run whose screen
    reading was held up (a look-to-look span over twice TIMING_POLL_DOUBT_MS, the machine's load)
    is taken again, up to three times in all."""
    runs_done, retaken = [], 0
    while len(runs_done) < TIMING_RUNS:
        taken = measure()
        if taken.get("doubt", 0.0) > TIMING_POLL_DOUBT_MS and retaken < 3:
            retaken += 1
            note(f"{what}: the screen was read only to ±{taken['doubt']:.0f} ms; taking the run again")
            continue
        runs_done.append(taken)
        note(f"{what} run {len(runs_done)}: " + ", ".join(f"{k} {v:+.1f}" if isinstance(v, float) else f"{k} {v}"
                                                          for k, v in taken.items()))
    return runs_done, retaken


def timed_seek(app, monitor, target, seconds):
    """While the ramp plays, presses on the waveform two pixels left of `target` (a press alone
    does not move playback) and drags onto it: the one drag step seeks. Returns the time of the
    step and of the sound's jump to the new place and of the play-head's move there."""
    wx, wy, ww, wh = WAVEFORM
    mid = wy + wh // 2
    fake_pointer(*app.screen(wx + target - 2, mid))
    time.sleep(0.05)
    fake_pointer(button=1, press=True)
    time.sleep(0.15)
    mark = monitor.frames()
    poller = ScreenPoller({"head": (*app.screen(PLAY_HEAD_ROW[0], PLAY_HEAD_ROW[1]),
                                                    *PLAY_HEAD_ROW[2:])}, head_column, TIMING_POLL_S)
    try:
        time.sleep(0.05)
        dragged = fake_pointer(*app.screen(wx + target, mid))
        time.sleep(0.8)
    finally:
        poller.stop()
        fake_pointer(button=1, press=False)
    position = target / ww * seconds
    value = 0.1 + 0.8 * position / seconds
    recorded = monitor.samples(mark)[:, 0]
    there = np.flatnonzero(np.abs(recorded - value) < 0.02)
    taken = {"to": position, "doubt": 0.0}
    if len(there) == 0:
        taken.update(sound=None, head=None, agree=None)
        taken["note"] = f"the sound never reached {position:.1f} s"
        return taken
    jumped, lateness = monitor.time_of(mark + int(there[0]))
    taken["sound"] = ms(jumped - dragged)
    taken["lateness"] = ms(lateness)
    head_x = wx + target
    moved = poller.first_change(lambda x: x is not None and abs(x - head_x) <= 3, after=dragged)
    if moved is None or moved[0] is None:
        taken.update(head=None, agree=None)
        taken["note"] = "the play-head " + ("never moved there" if moved is None else "was there before the drag")
    else:
        taken["head"] = ms(moved[0] - dragged)
        taken["agree"] = ms(moved[0] - jumped)
        taken["doubt"] = ms(moved[1])
    return taken


def scenario_timing(s):
    """A tone after two seconds of silence: the meter and the spectrum light when the tone reaches
    the sound server, not before; Stop is silent at once; Play is heard as soon as before; a drag
    on the waveform moves the play-head when the sound jumps. Each measured TIMING_RUNS times in
    the real window, the sound's times from the sink's monitor and the screen's from pixels read
    every 2 ms, on one clock."""
    silent, tone_seconds = 2.0, 4.0
    t = np.arange(int(tone_seconds * RATE)) / RATE
    sine = np.sin(2 * np.pi * 1000.0 * t)
    tone = np.concatenate([np.zeros(int(silent * RATE)), sine])
    late_tone = s.write("silence-then-tone.wav", np.column_stack([tone, tone]), "-e", "floating-point", "-b", "32")
    loud = s.write("tone.wav", np.column_stack([sine, sine]), "-e", "floating-point", "-b", "32")
    ramp_seconds = 60.0
    ramp_file = s.write("ramp.wav", ramp(ramp_seconds), "-b", "16")
    server = ServerLog()
    app = s.app()
    monitor = TimedMonitor(rate=RATE, latency_ms=5)
    try:
        app.choose_file(late_tone)
        app.park_pointer()
        shown, shown_retaken = measured_runs(lambda: timed_play_stop(app, monitor, 3.0, silent), "tone after silence")
        app.choose_file(loud)
        started, started_retaken = measured_runs(lambda: timed_play_stop(app, monitor, 0.8, 0.0), "tone from the start")
        app.choose_file(ramp_file)
        fake_click(*app.screen(*centre(PLAY_BUTTON)))
        if not wait_for(app.is_playing, 2.0):
            raise Failure(f"a click on Play did not start the ramp ({app.screenshot('not-playing').path})")
        time.sleep(1.5)
        seeks = []
        for target in (250, 90, 320, 150, 330):
            seeks.append(timed_seek(app, monitor, target, ramp_seconds))
            note("seek: " + ", ".join(f"{k} {v:+.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in seeks[-1].items()))
            time.sleep(0.3)
        app.park_pointer()
    finally:
        monitor.stop()
    events = server.since()

    meter = [r["meter"] for r in shown]
    spectrum = [r["spectrum"] for r in shown]
    stop = [r["stop"] for r in shown + started]
    play = [r["play"] for r in started]
    start_meter = [r["meter"] for r in started]
    start_spectrum = [r["spectrum"] for r in started]
    agree = [r["agree"] for r in seeks]
    doubt = max(r["doubt"] for r in shown + started + seeks)
    lateness = max((r.get("lateness") or 0.0) for r in shown + started + seeks)
    summary = (f"meter - sound {figures(meter)} ms (worst {figures([worst(meter)])}); "
               f"spectrum - sound {figures(spectrum)} (worst {figures([worst(spectrum)])}); "
               f"at the start of a file: meter {figures(start_meter)} (worst {figures([worst(start_meter)])}), "
               f"spectrum {figures(start_spectrum)} (worst {figures([worst(start_spectrum)])}); "
               f"Stop click to silence {figures(stop)} (worst {figures([worst(stop)])}); "
               f"Play click to sound {figures(play)} (worst {figures([worst(play)])}), "
               f"to the tone 2 s into the file, less 2 s, {figures([r['play'] for r in shown])}; "
               f"seek: play-head - sound {figures(agree)} (worst {figures([worst(agree)])}), "
               f"drag to sound {figures([r['sound'] for r in seeks])}, drag to play-head {figures([r['head'] for r in seeks])}; "
               f"screen read to ±{doubt:.1f} ms ({shown_retaken + started_retaken} run(s) taken again), "
               f"sound to +0..{monitor.latency * 1000:.0f} ms (the sink's latency; reader delays of up to "
               f"{lateness:.1f} ms taken out)"
               + ("" if events is None else f"; the sound server logged {server.underruns(events[0])}")
               + f"; load average {os.getloadavg()[0]:.1f}")

    problems = []

    def judge(name, values, low, high, runs_of):
        for n, (value, taken) in enumerate(zip(values, runs_of), 1):
            if value is None:
                problems.append(f"{name}, run {n}: not measured ({taken.get(name.split()[0] + ' note', taken.get('note', ''))})")
            elif not low <= value <= high:
                problems.append(f"{name}, run {n}: {value:+.0f} ms (limit {low:+.0f}..{high:+.0f} ms)")

    judge("meter after silence", meter, -TIMING_DISPLAY_MS, TIMING_DISPLAY_MS, shown)
    judge("spectrum after silence", spectrum, -TIMING_DISPLAY_MS, TIMING_DISPLAY_MS, shown)
    judge("meter at the start", start_meter, -TIMING_DISPLAY_MS, TIMING_DISPLAY_MS, started)
    judge("spectrum at the start", start_spectrum, -TIMING_DISPLAY_MS, TIMING_DISPLAY_MS, started)
    judge("Stop", stop, -math.inf, TIMING_STOP_MS, shown + started)
    judge("Play", play, -math.inf, TIMING_PLAY_MS, started)
    judge("seek", agree, -TIMING_SEEK_MS, TIMING_SEEK_MS, seeks)
    if problems:
        problems.insert(0, f"{len(problems)} figure(s) out of bounds")
    close_and_judge(app, problems, f"all figures: {summary}; files in {s.work}")
    return summary


def scenario_sink_sleeps(s):
    """With the sound server suspending a sink no running stream uses after 1 s (WirePlumber on
    PipeWire, module-suspend-on-idle on PulseAudio, as desktops have them), the sink suspends with
    the window open and nothing loaded, and again once a played file is stopped and the displays
    have settled; the next Play is heard at once."""
    if not server_suspends_idle_sinks():
        raise Failure("the sound server never suspends an idle sink (PulseAudio without module-suspend-on-idle: "
                      "ARDAVEL_SUSPEND_IDLE=1 scripts/with-desktop loads it)")
    seconds = 5.0
    t = np.arange(int(seconds * RATE)) / RATE
    sine = 0.5 * np.sin(2 * np.pi * 1000.0 * t)
    path = s.write("tone.wav", np.column_stack([sine, sine]), "-b", "16")
    app = s.app()

    def suspends(when):
        started = time.monotonic()
        if not wait_for(lambda: sink_state() == "SUSPENDED", 10.0, 0.1):
            raise Failure(f"{when}, the sink was still {sink_state()} after 10 s: the program holds a running stream")
        return time.monotonic() - started

    idle = suspends("with nothing loaded")
    app.choose_file(path)
    app.press_play("first")
    time.sleep(1.0)
    app.click(*centre(PLAY_BUTTON))
    app.park_pointer()
    app.wait_for_button(False, 5, "stopped")
    stopped = suspends("after Stop")
    # The recording uses the sink's monitor, which wakes the sink; the program still rests.
    play = ms(play_click_to_sound(app))
    if play is None:
        raise Failure(f"nothing was heard after Play from a suspended sink ({app.screenshot('silent').path})")
    problems = [] if play <= TIMING_PLAY_MS else [f"Play click to sound {play:+.0f} ms (limit {TIMING_PLAY_MS:+.0f} ms)"]
    close_and_judge(app, problems, f"files in {s.work}")
    return (f"the sink suspended {idle:.1f} s after the window was up with nothing loaded and {stopped:.1f} s "
            f"after the button showed Play again (the server waits 1 s of it); Play click to sound {play:+.1f} ms")
