#!/usr/bin/python3
"""A playing window minimised and shown again, under a window manager (openbox, from
scripts/with-desktop with ARDAVEL_WM=openbox), with the player on a private session bus:

    ARDAVEL_WM=openbox DISPLAY= scripts/with-desktop dbus-run-session -- /usr/bin/python3 \\
        tests/e2e/minimise.py minimise --app build/check/Ardavel_artefacts/Check/Ardavel \\
        --close-tool build/check/tests/close_window

`minimise`: minimised, the window draws nothing and its displays do not tick (the program's
message thread and the framework's timer thread all but stop, counted from /proc), while the sound
plays on (the sink's monitor, recorded throughout) and the bus still pauses and plays it, as media
keys do; shown again, its first frame shows what is heard (the meters and the spectrum against the
level recorded, the play-head against the place recorded), within one 40 ms tick of the window
coming back on screen.

`icon` (with ARDAVEL_SCALE=2 as well): on a 2x screen the window's icon (_NET_WM_ICON) is the
package's 256-pixel picture.
"""

import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness.app import ScaledApp  # noqa: E402
from harness.common import Failure, die_with_harness, note, run, wait_for  # noqa: E402
from harness.layout import (BAR_PITCH, METER_HEIGHT, METER_TOP, METER_WIDTH, METERS, PANEL_BACKGROUND,  # noqa: E402
                            PANEL_PROBE, SPECTRUM, WAVEFORM)
from harness.recording import RATE, TimedMonitor, pipewire_headroom, renders_in_the_graph  # noqa: E402
from harness.reference import expected_spectrum_levels  # noqa: E402
from harness.scenario import close_and_judge, main  # noqa: E402
from harness.x11 import ScreenPoller, window_geometry, wm_state, xdotool  # noqa: E402
import mpris  # noqa: E402

# The left channel is a 1 kHz tone, loud and then quiet; the right one tells the place heard as
# its level (a ramp from 0.1 to 0.9 over the file), so a gap or a jump shows in the recording.
SECONDS = 30.0
LOUD_DB, QUIET_DB = -6.0, -24.0
QUIET_FROM = 12.0  # seconds into the file
TONE_HZ = 1000.0
TONE_BAND = 32  # the spectrum's 1000 Hz band
TICK = 0.040

# While minimised, the threads that draw (the message thread, which paints and runs the displays'
# ticks, and the framework's timer thread, which drives both) may wake this often a second: the
# framework's window manager still looks for focus changes every 1.7 s, and the window manager's
# own changes come in as events. Shown and playing they wake hundreds of times a second.
HIDDEN_WAKE_UPS = 10.0

# Shown and playing, the timer thread wakes about twice for each display tick (when the tick is
# due, and when the message thread has run it): the window's refresh timer (100 Hz on Xvfb) rests
# while only the displays draw, once the grace after the last input (VBlankGate::graceMs) is over.
SHOWN_TIMER_WAKE_UPS = 4 / TICK
AFTER_INPUT_GRACE = 3.0


def stepped_tone():
    t = np.arange(int(SECONDS * RATE)) / RATE
    gain = np.where(t < QUIET_FROM, 10 ** (LOUD_DB / 20), 10 ** (QUIET_DB / 20))
    return np.column_stack([gain * np.sin(2 * np.pi * TONE_HZ * t), 0.1 + 0.8 * t / SECONDS])


def place_of(right):
    """The place in the file (s) that a level of the right channel stands for."""
    return (right - 0.1) / 0.8 * SECONDS


def wake_ups(pid, seconds):
    """Context switches per second of the program's message thread (its main thread) and of the
    framework's timer thread ("JUCE Timer"), over `seconds`."""
    def counts():
        found = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            name = "message thread" if int(tid) == pid else fields["Name"].strip()
            if name in ("message thread", "JUCE Timer"):
                switches = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
                found[name] = found.get(name, 0) + switches
        return found

    before = counts()
    time.sleep(seconds)
    after = counts()
    return {name: (after[name] - before.get(name, 0)) / seconds for name in after}


def frame_at(monitor, t):
    """The running number of the frame the sink played at monotonic time t."""
    reference = max(0, monitor.frames() - RATE)
    when, _ = monitor.time_of(reference)
    return int(reference + (t - when) * RATE)


def bar_top(db):
    """Where a meter's bar for a level tops out on screen (LevelMeterComponent::barHeightFor)."""
    if not db > -100.0:
        return METER_TOP + METER_HEIGHT
    return METER_TOP + METER_HEIGHT - min(int((db + 100.0) / 103.0 * METER_HEIGHT), METER_HEIGHT)


def top_of(column, threshold=60):
    lit = np.nonzero(column.reshape(-1, 3).max(axis=1) > threshold)[0]
    return METER_TOP + int(lit[0]) if len(lit) else METER_TOP + METER_HEIGHT


def play_head_of(row):
    """The play-head's x on the panel in the waveform's top row (orange), or None."""
    orange = [i for i, (r, g, b) in enumerate(row.reshape(-1, 3).astype(int)) if r > 80 and b < 60 and 0.3 * r < g < 0.8 * r]
    return WAVEFORM[0] + 1 + float(np.mean(orange)) if orange else None


class Heard:
    """What the recording says was heard at a moment: the left channel's peak and RMS level over
    the block before it (dB), and the place in the file."""

    def __init__(self, monitor, t):
        end = frame_at(monitor, t)
        block = monitor.samples(end - 2048, end)
        self.peak = 20 * math.log10(max(np.abs(block[:, 0]).max(), 1e-10))
        self.rms = 20 * math.log10(max(math.sqrt(np.mean(block[:, 0].astype(float) ** 2)), 1e-10))
        self.place = place_of(float(np.median(block[-441:, 1])))


def spectrum_tops(db):
    """The tops the 1000 Hz band's bar may have for a 1 kHz tone at `db` (by the block's phase),
    as scenario_displays computes them at full scale."""
    band_bin = int(TONE_HZ * 2048 / RATE)
    return [405.0 - 3.9 * (int(np.float32(level + db) * np.float32(1.1)) + 100)
            for level in expected_spectrum_levels(TONE_HZ, band_bin)]


class StillOpenbox:
    """Openbox as scripts/with-desktop starts it (Debian's configuration), with its iconify animation
    off: restoring, it grows the frame out of the title bar over about 165 ms, the window clipped out
    of sight all the while, which would hide how long the program takes to show what is heard once
    it is told it can be seen. It replaces the manager that runs, keeping the windows it manages."""

    def __init__(self, s):
        before = run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        if "window id" not in before:
            raise Failure("no window manager runs on this display: run under scripts/with-desktop with ARDAVEL_WM=openbox")
        config = s.file("openbox-rc.xml")
        with open("/etc/xdg/openbox/rc.xml") as f:
            text = f.read()
        if "<animateIconify>yes</animateIconify>" not in text:
            raise Failure("Debian's openbox configuration no longer sets animateIconify")
        with open(config, "w") as f:
            f.write(text.replace("<animateIconify>yes</animateIconify>", "<animateIconify>no</animateIconify>"))
        self.process = subprocess.Popen(["openbox", "--replace", "--sm-disable", "--config-file", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=die_with_harness)
        now = lambda: run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)  # noqa: E731
        if not wait_for(lambda: "window id" in now() and now() != before, 10, 0.1):
            raise Failure("openbox --replace did not take over the display within 10 s")


def scenario_minimise(s):
    s.others.append(StillOpenbox(s))
    path = s.write("stepped.wav", stepped_tone(), "-e", "floating-point", "-b", "32")
    app = s.app_with(path)
    monitor = TimedMonitor()
    problems = []
    try:
        app.press_play()
        app.park_pointer()
        time.sleep(AFTER_INPUT_GRACE + 0.5)
        shown = wake_ups(app.pid, 2.0)
        note("shown and playing: " + ", ".join(f"{n} {r:.0f}/s" for n, r in shown.items()))
        # A stream of PipeWire's own asks for a short quantum for the displays' sake.
        native = renders_in_the_graph(app.pid)
        held_shown = pipewire_headroom(app.pid) if native else None
        if shown.get("JUCE Timer", 0) > SHOWN_TIMER_WAKE_UPS:
            problems.append(f"shown and playing, the JUCE Timer thread woke {shown['JUCE Timer']:.0f} times a second "
                            f"(at most {SHOWN_TIMER_WAKE_UPS:.0f} expected: the window's refresh runs)")

        origin = app.origin
        xdotool("windowminimize", "--sync", app.wid)
        if not wait_for(lambda: wm_state(app.wid) == "Iconic", 5):
            raise Failure(f"minimised, the window's WM_STATE is {wm_state(app.wid)}, not Iconic")
        minimised_at = time.monotonic()
        time.sleep(1.0)
        hidden = wake_ups(app.pid, 3.0)
        note("minimised and playing: " + ", ".join(f"{n} {r:.1f}/s" for n, r in hidden.items()))
        if native:
            # Unseen, nothing shown follows the sound: the stream asks for a longer quantum and the
            # graph wakes it less often.
            held_hidden = pipewire_headroom(app.pid)
            note(f"the stream's node latency: shown {held_shown * 1000:.1f} ms, minimised {held_hidden * 1000:.1f} ms")
            if not held_hidden > 3 * held_shown:
                problems.append(f"minimised, the stream still asks for {held_hidden * 1000:.1f} ms "
                                f"(shown {held_shown * 1000:.1f} ms; a longer quantum expected)")
        for name, rate in hidden.items():
            if rate > HIDDEN_WAKE_UPS:
                problems.append(f"minimised while playing, the {name} woke {rate:.1f} times a second "
                                f"(shown {shown.get(name, 0):.0f}; at most {HIDDEN_WAKE_UPS:.0f} expected)")

        # The bus reaches a minimised player, as the desktop's media keys do.
        place_before = Heard(monitor, time.monotonic()).place
        paused_at = time.monotonic()
        mpris.gdbus_call(f"{mpris.PLAYER}.Pause")
        time.sleep(1.0)
        played_at = time.monotonic()
        mpris.gdbus_call(f"{mpris.PLAYER}.Play")

        # The quiet part heard for a while, all of it while minimised: long enough for the RMS meter
        # to have come down to it (a steady tone's blocks differ a little, so each restarts the
        # 0.5 s release from where the bar stands, which then nears the level ever more slowly).
        if not wait_for(lambda: Heard(monitor, time.monotonic()).place > QUIET_FROM + 6.0, 30, 0.2):
            raise Failure(f"the quiet part of the file was not heard (the place heard is "
                          f"{Heard(monitor, time.monotonic()).place:.1f} s; recording {monitor.frames()} frames)")

        # Shown again, watched every few milliseconds.
        spectrum_x = int(SPECTRUM[0] + BAR_PITCH * TONE_BAND + 0.4 * BAR_PITCH)
        areas = {"probe": (*app.screen(*PANEL_PROBE), 1, 1),
                 "peak": (*app.screen(METERS["left peak"] + METER_WIDTH // 2, METER_TOP), 1, METER_HEIGHT),
                 "rms": (*app.screen(METERS["left RMS"] + METER_WIDTH // 2, METER_TOP), 1, METER_HEIGHT),
                 "band": (*app.screen(spectrum_x, SPECTRUM[1]), 1, SPECTRUM[3]),
                 "head": (*app.screen(WAVEFORM[0] + 1, WAVEFORM[1] + 1), WAVEFORM[2] - 2, 1)}

        def look(pixels):
            if any(p is None for p in pixels.values()):
                return None
            return {"painted": tuple(int(c) for c in pixels["probe"][0, 0]) == PANEL_BACKGROUND,
                    "peak": top_of(pixels["peak"]), "rms": top_of(pixels["rms"]), "band": top_of(pixels["band"]),
                    "head": play_head_of(pixels["head"])}

        poller = ScreenPoller(areas, look)
        time.sleep(0.3)
        restored_at = time.monotonic()
        xdotool("windowmap", "--sync", app.wid)
        time.sleep(1.0)
        looks = poller.stop()
        if native and pipewire_headroom(app.pid) != held_shown:
            problems.append(f"restored, the stream asks for {pipewire_headroom(app.pid) * 1000:.1f} ms, "
                            f"not the {held_shown * 1000:.1f} ms it asked for shown")
        if not wait_for(lambda: wm_state(app.wid) == "Normal", 5):
            problems.append(f"restored, the window's WM_STATE is {wm_state(app.wid)}, not Normal")
        if window_geometry(app.wid)[:2] != origin:
            problems.append(f"restored, the window moved from {origin} to {window_geometry(app.wid)[:2]}")

        hidden_shown = [v for sent, _, v in looks if sent < restored_at and v is not None and v["painted"]]
        if hidden_shown:
            problems.append("minimised, the panel was on the screen")

        painted = [(sent, answered, v) for sent, answered, v in looks if sent >= restored_at and v is not None and v["painted"]]
        if not painted:
            raise Failure("; ".join(problems + ["restored, the panel never came back on the screen within 1 s"]))
        first_painted = painted[0][0]

        def wrong(t, v):
            heard = Heard(monitor, t)
            found = []
            for name, db in (("peak", heard.peak), ("rms", heard.rms)):
                if abs(v[name] - bar_top(db)) > 1:
                    found.append(f"the left {name} meter's top at y={v[name]} (heard {db:.1f} dB: y={bar_top(db)})")
            tops = spectrum_tops(heard.peak)
            if min(abs(v["band"] - top) for top in tops) > 2:
                found.append(f"the 1000 Hz band's top at y={v['band']} (heard {heard.peak:.1f} dB: y="
                             + " or ".join(f"{top:.0f}" for top in tops) + ")")
            expected_head = WAVEFORM[0] + WAVEFORM[2] * heard.place / SECONDS
            if v["head"] is None or abs(v["head"] - expected_head) > 3:
                found.append(f"the play-head at x={v['head']} (heard {heard.place:.2f} s: x={expected_head:.1f})")
            return found

        judged = [(sent, answered, wrong((sent + answered) / 2, v)) for sent, answered, v in painted]
        with open(s.file("restore-looks.txt"), "w") as f:
            for (sent, answered, v), (_, _, w) in zip(painted, judged):
                f.write(f"{(sent - restored_at) * 1000:8.1f} ms {v} {'; '.join(w) or 'what is heard'}\n")
        right = [(sent, answered) for sent, answered, w in judged if not w]
        if not right:
            problems.append("restored, the window never showed what is heard within 1 s: " + "; ".join(judged[-1][2]))
        else:
            showing = right[0][1] - first_painted
            note(f"restored: on screen {first_painted - restored_at:.3f} s after the map, showing what is heard "
                 f"{showing * 1000:.1f} ms after that")
            if showing > TICK:
                before = [w for sent, _, w in judged if sent < right[0][0] and w]
                problems.append(f"restored, the window showed what is heard only {showing * 1000:.0f} ms after it came "
                                f"back on the screen (at most one {TICK * 1000:.0f} ms tick); before that "
                                + "; ".join(before[0] if before else []))
            later = [w for sent, _, w in judged if sent > right[0][1] and w]
            if later:
                problems.append(f"restored, {len(later)} later looks went off what is heard: {'; '.join(later[0])}")

        # The sound went on while minimised: one gap, the pause, and the place went on from there.
        recording = monitor.samples(frame_at(monitor, minimised_at), frame_at(monitor, restored_at))
        silent = np.concatenate([[False], (recording == 0).all(axis=1), [False]])
        edges = np.flatnonzero(np.diff(silent.astype(np.int8)))
        gaps = [(a, b - a) for a, b in zip(edges[::2], edges[1::2]) if b - a >= 64]
        start = frame_at(monitor, minimised_at)
        if len(gaps) != 1:
            problems.append(f"while minimised the recording has {len(gaps)} gaps of silence, expected one (the pause): "
                            + ", ".join(f"{(start + a) / RATE:.2f} s for {n / RATE * 1000:.0f} ms" for a, n in gaps[:5]))
        else:
            a, n = gaps[0]
            heard_from = frame_at(monitor, paused_at)
            heard_to = frame_at(monitor, played_at)
            gap_from, gap_to = start + a, start + a + n
            if not (heard_from <= gap_from <= heard_from + RATE // 2 and heard_to <= gap_to <= heard_to + RATE // 2):
                problems.append(f"the pause over the bus was heard from {(gap_from - heard_from) / RATE:+.2f} s to "
                                f"{(gap_to - heard_to) / RATE:+.2f} s after Pause and Play (within 0.5 s each expected)")
            # A tenth of a second either side, clear of the fades at Pause and Play.
            tenth = RATE // 10
            before = place_of(float(np.median(recording[max(0, a - tenth - 441):a - tenth, 1]))) + 0.1
            after = place_of(float(np.median(recording[a + n + tenth:a + n + tenth + 441, 1]))) - 0.1
            if abs(after - before) > 0.1:
                problems.append(f"after Pause and Play over the bus the file went on from {after:.2f} s, "
                                f"paused at {before:.2f} s")
            note(f"paused over the bus at {place_before:.2f} s, silent {n / RATE:.2f} s, on again from {after:.2f} s")

        # Nor did it break off when the window came back (the stream's quantum shortens then).
        after_restore = monitor.samples(frame_at(monitor, restored_at - 0.2), frame_at(monitor, restored_at + 0.8))
        silent = np.concatenate([[False], (after_restore == 0).all(axis=1), [False]])
        edges = np.flatnonzero(np.diff(silent.astype(np.int8)))
        breaks = [b - a for a, b in zip(edges[::2], edges[1::2]) if b - a >= 64]
        if breaks:
            problems.append(f"restored, the sound broke off {len(breaks)} times (the longest {max(breaks) / RATE * 1000:.0f} ms)")
    finally:
        monitor.stop()

    close_and_judge(app, problems, f"log {app.log_path}")
    return (f"minimised: {', '.join(f'{n} {r:.1f}/s' for n, r in hidden.items())} "
            f"(shown: {', '.join(f'{n} {r:.0f}/s' for n, r in shown.items())}); "
            f"restored showing what is heard {showing * 1000:.0f} ms after coming back on screen")


def icon_images(wid):
    """The images of the window's _NET_WM_ICON as (width, height, ARGB array), as xprop reads them."""
    text = run(["xprop", "-len", "16777216", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"], check=False)
    values = [int(v) for v in text.partition("=")[2].replace("\n", " ").split(",") if v.strip()]
    images = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        images.append((w, h, np.array(values[2:2 + w * h], dtype=np.uint32)))
        values = values[2 + w * h:]
    return images


def scenario_icon(s):
    """On a 2x screen the window's icon is the package's 256-pixel picture, the largest it offers."""
    app = ScaledApp(s.binary, s.work, s.closer, lift_priority=True)
    s.apps.append(app)
    app.start()
    images = icon_images(app.wid)
    problems = []
    if not images:
        problems.append("the window has no _NET_WM_ICON")
    else:
        w, h, argb = max(images, key=lambda i: i[0] * i[1])
        note(f"_NET_WM_ICON holds {', '.join(f'{iw}x{ih}' for iw, ih, _ in images)}")
        if (w, h) != (256, 256):
            problems.append(f"the window's largest icon is {w}x{h}, not 256x256")
        else:
            png = os.path.join(HERE, "..", "..", "packaging", "icons", "ardavel-256.png")
            raw = subprocess.run(["/usr/bin/convert", png, "-depth", "8", "rgba:-"], capture_output=True,
                                 check=True, timeout=30).stdout
            rgba = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 4).astype(np.int64)
            alpha = (argb >> 24) & 0xFF
            shown = np.column_stack([(argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF]).astype(np.int64)
            opaque = rgba[:, 3] == 255
            off_alpha = int(np.abs(alpha.astype(np.int64) - rgba[:, 3]).max())
            off_colour = int(np.abs(shown[opaque] - rgba[opaque, :3]).max()) if opaque.any() else 0
            if off_alpha > 1 or off_colour > 1:
                problems.append(f"the 256x256 icon is not the package's picture (alpha off by up to {off_alpha}, "
                                f"opaque colours by up to {off_colour})")
    close_and_judge(app, problems, f"log {app.log_path}")
    return f"the icon offered is {w}x{h}, the package's 256-pixel picture"


SCENARIOS = {"minimise": scenario_minimise, "icon": scenario_icon}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, mpris.BusScenario, __doc__, mpris.missing))
