#!/usr/bin/python3
"""The real program on a private session bus, driven as the desktop's media keys, sound menu and
playerctl drive a player: MPRIS 2, with playerctl and gdbus as the clients.

Each scenario starts its own Ardavel under scripts/with-desktop inside dbus-run-session, with a
stand-in for the desktop portal's Inhibit or logind's (inhibit_standin.py) where a desktop has them,
records what the sound card plays and checks it against what the bus was told and answered:

    scripts/with-desktop dbus-run-session -- /usr/bin/python3 tests/e2e/mpris.py control \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window \\
        --drop-tool build/check/tests/xdnd_drop
"""

import os
import re
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness.app import App  # noqa: E402
from harness.common import Failure, centre, die_with_harness, missing_desktop, run, wait_for  # noqa: E402
from harness.layout import PLAY_BUTTON, VOLUME_KNOB  # noqa: E402
from harness.recording import RATE  # noqa: E402
from harness.reference import describe_runs, runs  # noqa: E402
from harness.scenario import Scenario, drop_on_window, main  # noqa: E402
from harness.x11 import find_windows  # noqa: E402

BUS_NAME = "org.mpris.MediaPlayer2.ardavel"
OBJECT = "/org/mpris/MediaPlayer2"
ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
DESKTOP_FILE = os.path.join(HERE, "..", "..", "packaging", "org.ardavel.Ardavel.desktop")

# The right channel holds a constant, the left one the play position as a ramp: their ratio tells
# the place heard whatever the volume, and the right channel alone tells the volume.
LEVEL = 0.9


def ratio_ramp(seconds):
    n = int(seconds * RATE)
    return np.column_stack([0.1 + 0.8 * np.arange(n) / n, np.full(n, LEVEL)])


def places_and_gains(recording, seconds, window=441):
    """For each 10 ms of the recording: the place heard in the ratio ramp (s) and the gain; NaN where silent."""
    count = len(recording) // window
    left = np.median(recording[:count * window, 0].reshape(count, window), axis=1)
    right = np.median(recording[:count * window, 1].reshape(count, window), axis=1)
    sounding = right > 0.02
    gain = np.where(sounding, right / LEVEL, np.nan)
    place = np.where(sounding, (left / np.where(sounding, right, 1.0) * LEVEL - 0.1) / 0.8 * seconds, np.nan)
    return place, gain


def playerctl(*args, check=True):
    result = subprocess.run(["playerctl", "--player=ardavel", *args], capture_output=True, text=True, timeout=10)
    if check and result.returncode != 0:
        raise Failure(f"playerctl {' '.join(args)} failed: {(result.stderr or result.stdout).strip()}")
    return result.stdout.strip()


def gdbus_call(method, *args):
    result = subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT,
                             "--method", method, *args], capture_output=True, text=True, timeout=10)
    if result.returncode != 0:
        raise Failure(f"gdbus call {method} {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def get_property(interface, name):
    return gdbus_call("org.freedesktop.DBus.Properties.Get", interface, name)


def position():
    return float(playerctl("position"))


def status():
    return playerctl("status")


def wait_for_status(want, timeout=5.0):
    found = wait_for(lambda: status() == want, timeout, 0.1)
    if not found:
        raise Failure(f"playerctl status stayed '{status()}', expected '{want}' within {timeout:.0f} s")


class Monitor:
    """What the player sends on the bus (gdbus monitor), one line per signal, with its time."""

    def __init__(self, path):
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(path, "w", buffering=1)
        # gdbus writes through stdio: line by line only when told so.
        self.process = subprocess.Popen(["stdbuf", "-oL", "gdbus", "monitor", "--session", "--dest", BUS_NAME],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        preexec_fn=die_with_harness)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not wait_for(lambda: self.seen("owned by"), 5):
            raise Failure(f"gdbus monitor did not find {BUS_NAME} on the bus: {self.text()}")

    def _read(self):
        for text in self.process.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), text.rstrip("\n")))
            self.log.write(text)

    def text(self, after=0.0):
        with self.lock:
            return "\n".join(text for stamp, text in self.lines if stamp >= after)

    def seen(self, pattern, after=0.0):
        return re.search(pattern, self.text(after)) is not None

    def expect(self, pattern, after, what, timeout=5.0):
        if not wait_for(lambda: self.seen(pattern, after), timeout):
            raise Failure(f"{what}: no signal matching {pattern!r} within {timeout:.0f} s; "
                          f"the player sent: {self.text(after)[-600:] or 'nothing'}")
        return re.search(pattern, self.text(after))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=5)


class InhibitStandIn:
    """A stand-in for the portal's or logind's inhibit (inhibit_standin.py): which inhibits it was
    asked for and which were let go, from its log."""

    def __init__(self, kind, path, env=None):
        self.kind = kind
        self.path = path
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "inhibit_standin.py"), kind, path],
                                        stdout=subprocess.PIPE, text=True, env=env, preexec_fn=die_with_harness)
        if self.process.stdout.readline().strip() != "ready":
            raise Failure(f"the stand-in {kind} did not take its name on the bus")

    def events(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [line.strip() for line in f if line.strip()]

    def held(self):
        """Whether the last word was an inhibit (held) or a release (let go)."""
        events = self.events()
        return bool(events) and events[-1].startswith("inhibit")

    def expect(self, held, what, timeout=5.0):
        if not wait_for(lambda: self.held() == held, timeout):
            raise Failure(f"{what}: the suspend inhibit is {'not ' if held else 'still '}held "
                          f"(the stand-in {self.kind} saw {self.events()})")


class SystemBus:
    """A private bus standing for the system bus, where the stand-in logind runs."""

    def __init__(self, path):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                         f"--address=unix:path={path}"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, preexec_fn=die_with_harness)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise Failure("the private system bus did not start")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)


class BusScenario(Scenario):
    def __init__(self, args):
        super().__init__(args)
        self.others = []

    def inhibit_stand_in(self, kind, env=None):
        stand_in = InhibitStandIn(kind, self.file(f"{kind}.log"), env)
        self.others.append(stand_in)
        return stand_in

    def system_bus(self):
        bus = SystemBus(self.file("system-bus"))
        self.others.append(bus)
        return bus

    def monitor(self):
        monitor = Monitor(self.file("signals.log"))
        self.others.append(monitor)
        return monitor

    def cleanup(self, passed):
        for other in self.others:
            if other.process.poll() is None:
                other.process.kill()
        super().cleanup(passed)


def quit_through_bus(app):
    """Quit as the sound menu does: the program ends by itself, cleanly, and leaves the bus."""
    gdbus_call(f"{ROOT}.Quit")
    try:
        code = app.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise Failure("Ardavel still ran 10 s after Quit on the bus")
    log = app.log_text()
    if code != 0 or "Leaked" in log or "JUCE Assertion" in log:
        raise Failure(f"after Quit Ardavel ended with status {code}: {app.log_tail()}")
    if "ardavel" in playerctl("--list-all", check=False):
        raise Failure("the player is still listed on the bus after Quit")


def check_raise(s, app):
    """Raise gives the window the keyboard, taking it from a window covering it, and asks the window
    manager to bring it forward (_NET_ACTIVE_WINDOW on the root window, which a desktop's window
    manager acts on; the private display has none to act, so the request itself is watched)."""
    requests = s.file("root-events.log")
    with open(requests, "w") as log:
        watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"], stdout=log,
                                   stderr=subprocess.DEVNULL, preexec_fn=die_with_harness)
    cover = subprocess.Popen(["xmessage", "-geometry", f"+{app.origin[0]}+{app.origin[1]}", "-title", "cover",
                              "covering the player " * 40], stderr=subprocess.DEVNULL, preexec_fn=die_with_harness)
    try:
        covers = wait_for(lambda: find_windows("^cover$"), 10, 0.1)
        if not covers:
            raise Failure("the covering window never appeared")
        run(["xdotool", "windowfocus", "--sync", str(covers[0])])
        gdbus_call(f"{ROOT}.Raise")

        def asked():
            with open(requests) as f:
                text = f.read()
            return re.search(rf"window {hex(app.wid)},\s*\n\s*message_type 0x[0-9a-f]+ \(_NET_ACTIVE_WINDOW\)", text)

        focused = wait_for(lambda: run(["xdotool", "getwindowfocus"]).strip() == str(app.wid), 5, 0.1)
        if not focused or not wait_for(asked, 5, 0.1):
            raise Failure(f"after Raise the window {'has' if focused else 'lacks'} the keyboard (it has "
                          f"{run(['xdotool', 'getwindowfocus']).strip()}, the player is {app.wid}) and "
                          f"{'asked' if asked() else 'did not ask'} the window manager to bring it forward")
    finally:
        for process in (cover, watcher):
            process.kill()
            process.wait()


def from_bus(app, portal, monitor, command, want):
    """A playerctl command: the status it leads to is answered and told on the bus, the window's
    button shows it (Stop while playing, else Play), and the inhibit is held only while playing."""
    mark = time.monotonic()
    playerctl(command)
    wait_for_status(want)
    monitor.expect(rf"'PlaybackStatus': <'{want}'>", mark, f"playerctl {command}")
    playing = want == "Playing"
    app.wait_for_button(playing, 5, f"after-{command}")
    portal.expect(playing, f"after playerctl {command}")


def volume_knob_in_window(app, monitor):
    """The knob turned by hand: the bus is told, and says the same."""
    mark = time.monotonic()
    kx, ky = centre(VOLUME_KNOB)
    app.click(kx + 10, ky - 18)
    app.park_pointer()
    told = float(monitor.expect(r"'Volume': <([0-9.]+)>", mark, "the volume knob turned in the window").group(1))
    asked = float(playerctl("volume"))
    if not (0.3 <= told <= 0.9 and abs(asked - told) < 1e-9):
        raise Failure(f"after the knob was turned the bus told volume {told} and answers {asked}, "
                      f"expected the same value, about 0.6")
    return told


def scenario_control(s):
    """Status, Play, Pause, PlayPause, Stop, SetPosition, Seek and Volume from the bus, each heard; the
    window's own changes told on the bus; the suspend inhibit held exactly while playing; Raise, Quit."""
    seconds = 30.0
    path = s.write("ratio.wav", ratio_ramp(seconds), "-b", "16")
    portal = s.inhibit_stand_in("portal")
    app = s.app()
    monitor = s.monitor()
    figures = {}

    if status() != "Stopped":
        raise Failure(f"with nothing loaded playerctl status says '{status()}', expected 'Stopped'")

    # A drop in the window is told as new metadata.
    mark = time.monotonic()
    drop_on_window(s, app, path)
    monitor.expect(r"'xesam:title': <'ratio\.wav'>", mark, "a file dropped on the window")

    recorder = s.record("control.raw")
    from_bus(app, portal, monitor, "play", "Playing")
    if portal.events()[0] != "inhibit flags=4 Playing audio":
        raise Failure(f"the portal was asked for {portal.events()[0]!r}, expected to inhibit suspend (flag 4)")
    time.sleep(1.0)

    mark = time.monotonic()
    playerctl("position", "20")
    monitor.expect(r"Seeked \(int64 (\d+),\)", mark, "SetPosition to 20 s")
    time.sleep(1.5)

    from_bus(app, portal, monitor, "pause", "Paused")
    paused_since = time.monotonic()
    paused_at = position()
    time.sleep(0.8)
    still_at = position()
    if abs(still_at - paused_at) > 0.001:
        raise Failure(f"while paused the position moved from {paused_at:.3f} s to {still_at:.3f} s")
    if not 20.5 <= paused_at <= 22.5:
        raise Failure(f"paused after about 1.5 s from 20 s, the position says {paused_at:.3f} s")

    mark = time.monotonic()
    playerctl("volume", "0.5")
    monitor.expect(r"'Volume': <0\.5>", mark, "Volume set to 0.5 on the bus")

    # Longer than the silence the recording's runs take for a dropout (1 s): the resumed run is
    # then a run of its own, whose first place says where the sound went on.
    time.sleep(max(0.0, paused_since + 1.6 - time.monotonic()))
    from_bus(app, portal, monitor, "play-pause", "Playing")
    time.sleep(1.5)
    before_seek = position()
    mark = time.monotonic()
    playerctl("position", "5-")
    monitor.expect(r"Seeked \(int64 (\d+),\)", mark, "Seek back 5 s")
    time.sleep(1.2)

    # The window's own changes: the knob, Stop, a key; each is told on the bus.
    knob = volume_knob_in_window(app, monitor)
    time.sleep(0.8)
    mark = time.monotonic()
    app.click(*centre(PLAY_BUTTON))
    app.park_pointer()
    monitor.expect(r"'PlaybackStatus': <'Stopped'>", mark, "Stop pressed in the window")
    portal.expect(False, "stopped in the window")
    if position() != 0.0:
        raise Failure(f"after the window's Stop the position is {position():.3f} s, expected 0 (Stop rewinds)")
    mark = time.monotonic()
    app.key("Right")
    monitor.expect(r"Seeked \(int64 5000000,\)", mark, "Right pressed in the window (5 s on)")
    recording = recorder.stop()

    # What was heard: the runs of the ramp, and the gain of each.
    place, gain = places_and_gains(recording, seconds)
    found = runs(place)
    problems = []

    def run_from(start, tolerance, what):
        matches = [r for r in found if abs(r[1] - start) < tolerance and r[3] > 0.3]
        if not matches:
            problems.append(f"{what}: expected to be heard from {start:.2f} s, but the recording plays "
                            f"{describe_runs(found)}")
            return None
        return matches[0]

    first = run_from(0.0, 0.15, "Play")
    run_from(20.0, 0.1, "SetPosition 20 s")  # heard from there, or a problem
    resumed = run_from(paused_at, 0.1, "PlayPause after Pause (goes on where it paused, as the bus said)")
    sought = run_from(before_seek - 5.0, 0.35, "Seek 5 s back")
    for run_, want, what in [(first, 1.0, "before Volume was set"), (resumed, 0.5, "after Volume 0.5"),
                             (sought, 0.5, "after Volume 0.5 and the seek")]:
        if run_ is not None:
            i = run_[0]
            measured = float(np.nanmedian(gain[i + 5:i + 5 + int(run_[3] * 100) - 10]))
            figures[what] = measured
            if abs(measured - want) > 0.01:
                problems.append(f"{what} the sound plays at gain {measured:.3f}, expected {want}")
    tail = gain[~np.isnan(gain)][-30:]
    heard_knob = float(np.median(tail)) if len(tail) else float("nan")
    if not abs(heard_knob - knob) < 0.015:
        problems.append(f"after the knob was turned to {knob} (as the bus told) the sound plays at gain {heard_knob:.3f}")
    if problems:
        raise Failure("; ".join(problems) + f" (recording {s.file('control.raw')})")

    check_raise(s, app)
    quit_through_bus(app)
    return (f"heard {describe_runs(found)}; paused at {paused_at:.3f} s; gains "
            + ", ".join(f"{k}: {v:.3f}" for k, v in figures.items()) + f", knob {knob} heard at {heard_knob:.3f}")


def tone(seconds, frequency=440.0):
    t = np.arange(int(seconds * RATE)) / RATE
    wave = 0.3 * np.sin(2 * np.pi * frequency * t)
    return np.column_stack([wave, wave])


def metadata():
    """The Metadata property as playerctl reads it: key -> value text."""
    values = {}
    for line in playerctl("metadata").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            values[parts[1]] = parts[2]
    return values


def scenario_tracks(s):
    """Metadata of tagged FLAC, MP3 and Ogg files and of an untagged WAV, whether opened from the bus or
    dropped; the types the player says it plays; the end of a file told and the inhibit let go; and
    without a session bus the program starts as it always has."""
    source = s.write("tone.wav", tone(1.5), "-b", "16")
    tags = {"title": "Über den Fluss", "artist": "Die Prüfer", "album": "Zweites Album"}
    tag_args = [arg for key, value in tags.items() for arg in ("-metadata", f"{key}={value}")]
    files = [
        (s.encode("tagged.flac", source, *tag_args), tags, "bus"),
        (s.encode("tagged.mp3", source, "-c:a", "libmp3lame", "-b:a", "192k", "-id3v2_version", "3", *tag_args),
         tags, "drop"),
        (s.encode("tagged.ogg", source, "-c:a", "libvorbis", *tag_args), tags, "bus"),
        (source, {"title": "tone.wav"}, "bus"),
    ]
    # No portal here: the inhibit falls back to logind, on a bus standing for the system bus.
    system = s.system_bus()
    logind = s.inhibit_stand_in("logind", system.env)
    app = s.app(env={"DBUS_SYSTEM_BUS_ADDRESS": system.address})
    monitor = s.monitor()

    schemes = get_property(ROOT, "SupportedUriSchemes")
    mime_types = get_property(ROOT, "SupportedMimeTypes")
    identity = get_property(ROOT, "Identity")
    entry = re.search(r"'([^']*)'", get_property(ROOT, "DesktopEntry")).group(1)
    problems = []
    if "'file'" not in schemes:
        problems.append(f"SupportedUriSchemes {schemes} lacks 'file'")
    if identity != "(<'Ardavel'>,)":
        problems.append(f"Identity is {identity}, expected 'Ardavel'")
    if os.path.basename(DESKTOP_FILE) != entry + ".desktop" or not os.path.exists(DESKTOP_FILE):
        problems.append(f"DesktopEntry '{entry}' names no desktop file the package installs")

    track_ids = set()
    summary = []
    for path, want, how in files:
        kind = run(["file", "-b", "--mime-type", path]).strip()
        if f"'{kind}'" not in mime_types:
            problems.append(f"SupportedMimeTypes {mime_types} lacks {kind}, the type of {os.path.basename(path)}")
        mark = time.monotonic()
        if how == "drop":
            drop_on_window(s, app, path)
        else:
            gdbus_call(f"{PLAYER}.OpenUri", "file://" + path)
        monitor.expect(re.escape(f"'xesam:title': <'{want['title']}'>"), mark,
                       f"{os.path.basename(path)} opened ({how})")
        values = metadata()
        expected = {"xesam:title": want["title"], "xesam:artist": want.get("artist"),
                    "xesam:album": want.get("album"), "xesam:url": "file://" + path}
        for key, value in expected.items():
            if values.get(key) != value:
                problems.append(f"{os.path.basename(path)}: {key} is {values.get(key)!r}, expected {value!r}")
        length = int(values.get("mpris:length", "0")) / 1e6
        reference = len(s.decode(path)) / RATE  # what ffmpeg plays of it, gapless
        if abs(length - reference) > 0.002:
            problems.append(f"{os.path.basename(path)}: mpris:length {length:.4f} s, ffmpeg plays {reference:.4f} s")
        track_ids.add(values.get("mpris:trackid"))
        summary.append(f"{os.path.basename(path)} {length:.3f} s")
    if len(track_ids) != len(files):
        problems.append(f"the {len(files)} files loaded had the track ids {sorted(map(str, track_ids))}")
    if problems:
        raise Failure("; ".join(problems))

    # The end of the file: told on the bus, and logind's inhibit let go.
    mark = time.monotonic()
    playerctl("play")
    monitor.expect(r"'PlaybackStatus': <'Playing'>", mark, "Play")
    logind.expect(True, "playing, with logind and no portal")
    if logind.events()[0] != "inhibit sleep:block Playing audio":
        raise Failure(f"logind was asked for {logind.events()[0]!r}, expected to block sleep")
    monitor.expect(r"'PlaybackStatus': <'Stopped'>", mark, "the end of a 1.5 s file", timeout=8)
    logind.expect(False, "at the end of the file")
    status_code, _ = app.close()
    if status_code != 0:
        raise Failure(f"exit status {status_code} after closing")

    # No session bus: the program starts, plays a file to its end and closes as it always has, and
    # prints no more.
    # (The sound server's socket is in XDG_RUNTIME_DIR, so it stays; on a desktop whose
    # XDG_RUNTIME_DIR holds a bus, this part cannot be tried.)
    if os.path.exists(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "bus")):
        return "; ".join(summary) + "; not tried without a bus: XDG_RUNTIME_DIR holds one"
    bare = App(s.binary, s.file("bare"), s.closer, lift_priority=True,
                               env={"DBUS_SESSION_BUS_ADDRESS": ""})
    os.makedirs(s.file("bare"), exist_ok=True)
    s.apps.append(bare)
    bare.start()
    drop_on_window(s, bare, source)
    bare.press_play("bare-playing")
    bare.wait_for_button(False, 8, "bare-ended", quiet_for=1.0)
    bare_status, _ = bare.close()
    printed = [line for line in bare.log_text().splitlines() if line.strip() and line != "JUCE v7.0.5"]
    if bare_status != 0 or printed:
        raise Failure(f"without a session bus Ardavel ended with status {bare_status} and printed {printed}")
    return "; ".join(summary) + "; without a bus it printed nothing more"


SCENARIOS = {
    "control": scenario_control,
    "tracks": scenario_tracks,
}


def missing():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return "no session bus (run inside dbus-run-session)"
    return missing_desktop()


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, BusScenario, __doc__, missing))
