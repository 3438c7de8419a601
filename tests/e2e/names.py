#!/usr/bin/python3
"""Any name, any file: the real program on a private session bus, given files under names that are
not UTF-8 or that JUCE's own path code could not take, through a drop on its window and through
MPRIS OpenUri; and given what it cannot play (a FIFO, a folder, an empty or garbage file, a FIFO
swapped in under a good name, URIs that are not a local file's or are far too long) while a file
plays. Each file is a tone of its own, so what is heard tells which file plays:

    scripts/with-desktop dbus-run-session -- /usr/bin/python3 tests/e2e/names.py names \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window \\
        --drop-tool build/check/tests/xdnd_drop
"""

import os
import subprocess
import sys
import threading
import time
import urllib.parse
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness.app import ERROR_TITLE  # noqa: E402
from harness.common import Failure, centre, wait_for  # noqa: E402
from harness.layout import VOLUME_KNOB  # noqa: E402
from harness.recording import RATE  # noqa: E402
from harness.scenario import close_and_judge, main  # noqa: E402
from harness.x11 import click_ok, find_windows, root_area, xdotool  # noqa: E402
import mpris  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402


# Names as the system has them: bytes. Each goes through the bus and through a drop.
NAMES = [
    b"plain.wav",
    "caf\u00e9-utf8.wav".encode(),
    b"caf\xe9-latin1.wav",
    b".\xaf.wav",
    b"x.\xafy.wav",
    b"caf\xe9/\xafy.wav",
    b"per%41cent plus+ hash# query?.wav",
    b"n" * 240 + b".wav",
]

DIALOG_NAMES = [
    "caf\u00e9 %41 plus+ hash# query?.wav".encode(),
    "\u00fcn\u00efc\u00f8d\u00e9/na\u00efve.wav".encode(),
]


def uri_of(path):
    return "file://" + urllib.parse.quote(path, safe="/")


def shown(path):
    """The last part of the name as a file manager shows it: bytes that are not UTF-8 as U+FFFD."""
    return os.path.basename(path).decode("utf-8", errors="replace")


def dominant_frequency(samples):
    spectrum = np.abs(np.fft.rfft(samples[:, 0] * np.hanning(len(samples))))
    return np.argmax(spectrum) * RATE / len(samples)


class Bus:
    """Calls to the player with their answers and how long each took (Gio, so that any error is seen)."""

    def __init__(self):
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, method, parameters, interface=mpris.PLAYER, timeout=1.0):
        started = time.monotonic()
        try:
            reply = self.connection.call_sync(mpris.BUS_NAME, mpris.OBJECT, interface, method, parameters, None,
                                              Gio.DBusCallFlags.NONE, int(timeout * 1000) + 4000, None)
            error = None
        except GLib.Error as failure:
            reply, error = None, failure.message
        took = time.monotonic() - started
        if took > timeout:
            raise Failure(f"{method} took {took:.2f} s to answer, more than {timeout:.0f} s ({error or 'no error'})")
        return reply, error

    def open_uri(self, uri):
        return self.call("OpenUri", GLib.Variant("(s)", (uri,)))[1]

    def burst(self, uris):
        """OpenUri for each URI, all sent before any answer is read; the times each answer came."""
        answers = []
        context = GLib.MainContext.default()

        def answered(connection, result):
            try:
                connection.call_finish(result)
                answers.append((time.monotonic(), None))
            except GLib.Error as failure:
                answers.append((time.monotonic(), failure.message))

        sent = time.monotonic()
        for uri in uris:
            self.connection.call(mpris.BUS_NAME, mpris.OBJECT, mpris.PLAYER, "OpenUri", GLib.Variant("(s)", (uri,)),
                                 None, Gio.DBusCallFlags.NONE, 60000, None, answered)
        while len(answers) < len(uris) and time.monotonic() - sent < 60:
            context.iteration(True)
        return sent, answers

    def get(self, name):
        reply, error = self.call("Get", GLib.Variant("(ss)", (mpris.PLAYER, name)), "org.freedesktop.DBus.Properties")
        if error:
            raise Failure(f"Get {name} answered {error}")
        return reply.unpack()[0]

    def get_all(self):
        reply, error = self.call("GetAll", GLib.Variant("(s)", (mpris.PLAYER,)), "org.freedesktop.DBus.Properties")
        if error:
            raise Failure(f"GetAll answered {error}")
        return reply.unpack()[0]

    def set_volume(self, value):
        _, error = self.call("Set", GLib.Variant("(ssv)", (mpris.PLAYER, "Volume", GLib.Variant("d", value))),
                             "org.freedesktop.DBus.Properties")
        if error:
            raise Failure(f"Set Volume {value} answered {error}")


class KnobWheel:
    """Turns the volume knob by its mouse wheel every `interval` seconds, a notch down then up, and
    keeps how long each turn took to be drawn (2 s when it never was)."""

    def __init__(self, app, interval=0.25):
        self.app = app
        self.interval = interval
        self.delays = []
        self.running = True
        x, y = app.screen(*centre(VOLUME_KNOB))
        xdotool("mousemove", str(x), str(y))
        self.area = (*app.screen(*VOLUME_KNOB[:2]), *VOLUME_KNOB[2:])
        self.thread = threading.Thread(target=self._turn, daemon=True)
        self.thread.start()

    def _turn(self):
        button = 5
        while self.running:
            before = root_area(*self.area)
            turned = time.monotonic()
            xdotool("click", str(button))
            drawn = wait_for(lambda: not np.array_equal(root_area(*self.area), before), 2.0, 0.005)
            self.delays.append(time.monotonic() - turned if drawn else 2.0)
            button = 9 - button  # the other way next time
            time.sleep(self.interval)

    def stop(self):
        self.running = False
        self.thread.join(5)
        return self.delays


class Files:
    def __init__(self, s):
        self.s = s
        self.root = os.fsencode(s.file("names"))
        os.makedirs(self.root, exist_ok=True)
        self.count = 0

    def tone(self, name, frequency, seconds, level=0.3, frames=None):
        """A 16-bit stereo WAV of one tone under a name of bytes; its path as bytes."""
        self.count += 1
        n = int(seconds * RATE) if frames is None else frames
        if n == 0:
            written = self.s.file(f"tone-{self.count}.wav")
            with wave.open(written, "wb") as out:
                out.setnchannels(2)
                out.setsampwidth(2)
                out.setframerate(RATE)
        else:
            tone = level * np.sin(2 * np.pi * frequency * np.arange(n) / RATE)
            written = self.s.write(f"tone-{self.count}.wav", np.column_stack([tone, tone]), "-b", "16")
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.rename(written, path)
        return path


def heard_frequency(recorder, seconds=0.25):
    data = np.fromfile(recorder.path, dtype="<f4")
    data = data[:len(data) // 2 * 2].reshape(-1, 2)
    return dominant_frequency(data[-int(seconds * RATE):]), np.sqrt(np.mean(data[-int(seconds * RATE):] ** 2))


def expect_playing(bus, recorder, frequency, what):
    if not wait_for(lambda: abs(heard_frequency(recorder)[0] - frequency) < 8.0, 3.0, 0.1):
        found, rms = heard_frequency(recorder)
        raise Failure(f"{what}: heard {found:.0f} Hz at rms {rms:.3f}, expected the file's {frequency:.0f} Hz tone")
    status = bus.get("PlaybackStatus")
    if status != "Playing":
        raise Failure(f"{what}: PlaybackStatus is {status}, expected Playing")


def check_loaded(bus, path, seconds, what):
    want_url = uri_of(path)

    def loaded():
        values = bus.get("Metadata")
        return abs(values.get("mpris:length", 0) / 1e6 - seconds) < 0.002 and values.get("xesam:url") is not None

    if not wait_for(loaded, 5.0, 0.1):
        raise Failure(f"{what}: Metadata stayed {bus.get('Metadata')}")
    values = bus.get_all()["Metadata"]
    url = values["xesam:url"]
    if urllib.parse.unquote_to_bytes(url[len("file://"):]) != path or not url.isascii():
        raise Failure(f"{what}: xesam:url {url!r} does not name {path!r} (expected like {want_url!r})")
    if values["xesam:title"] != shown(path):
        raise Failure(f"{what}: xesam:title {values['xesam:title']!r}, expected {shown(path)!r}")


def load_and_hear(s, app, bus, recorder, path, how, frequency, seconds):
    if how == "dialog":
        app.choose_file(os.fsdecode(path))
    elif how == "bus":
        error = bus.open_uri(uri_of(path))
        if error:
            raise Failure(f"OpenUri answered {error}")
    else:
        subprocess.run([s.dropper, str(app.wid), "450", "180", path], check=True, capture_output=True, timeout=20)
    check_loaded(bus, path, seconds, "loaded")
    bus.call("Play", None)
    expect_playing(bus, recorder, frequency, "played")
    bus.call("Stop", None)


def scenario_names(s):
    """Every name of the table loads through the bus and a drop and is heard; what cannot be played
    is answered with an error while the file before plays on; the volume holds across loads."""
    files = Files(s)
    app = s.app(env={"LANG": "C.UTF-8"})  # the dialog prints the name chosen in the desktop's locale
    recorder = s.record("heard.f32")
    bus = Bus()
    summary = []

    # 1. Names the dialog can show (GTK lists a name that is not UTF-8 by a display form of its own,
    # which the dialog's file types do not match): UTF-8, and the URI's own characters.
    for index, name in enumerate(DIALOG_NAMES):
        frequency = 2000.0 + 100.0 * index
        path = files.tone(name, frequency, 2.5 + 0.01 * index)
        try:
            load_and_hear(s, app, bus, recorder, path, "dialog", frequency, 2.5 + 0.01 * index)
        except Failure as failure:
            raise Failure(f"{name!r} by the dialog: {failure}") from None
        os.remove(path)
    summary.append(f"{len(DIALOG_NAMES)} names chosen in the dialog and heard")

    # 2. The names: through the bus, then a drop, each heard as its own tone.
    for index, name in enumerate(NAMES):
        for how in ("bus", "drop"):
            frequency = 300.0 + 60.0 * (2 * index + (how == "drop"))
            seconds = 3.0 + 0.01 * index
            path = files.tone(name, frequency, seconds)
            what = f"{name!r} by {how}"
            try:
                load_and_hear(s, app, bus, recorder, path, how, frequency, seconds)
            except Failure as failure:
                raise Failure(f"{what}: {failure}") from None
            app.check_alive()
            os.remove(path)
    summary.append(f"{len(NAMES)} names loaded and heard through the bus and a drop")

    # 3. While a file plays, what cannot be played is refused with an answer and changes nothing.
    playing = files.tone(b"playing.wav", 1000.0, 30.0)
    if bus.open_uri(uri_of(playing)):
        raise Failure("the 30 s file would not load")
    check_loaded(bus, playing, 30.0, "the file that plays on")
    bus.call("Play", None)
    expect_playing(bus, recorder, 1000.0, "the file that plays on")

    fifo = os.path.join(files.root, b"fifo.wav")
    os.mkfifo(fifo)
    folder = os.path.join(files.root, b"folder.wav")
    os.makedirs(folder)
    empty = files.tone(b"empty.wav", 440.0, 0.0, frames=0)
    garbage = os.path.join(files.root, b"garbage.wav")
    with open(garbage, "wb") as out:
        out.write(np.random.default_rng(5).integers(0, 256, 8192, dtype=np.uint8).tobytes())
    refused = [
        uri_of(fifo), uri_of(folder), uri_of(empty), uri_of(garbage), uri_of(playing) + "/",
        uri_of(os.path.join(files.root, b"missing.wav")),
        "file:///.%AF", "file:///tmp/x.%AFy.wav", "file:///%C7X%2F%2F", "file:///%E9x/%AFy.wav",
        uri_of(playing) + "%00.mp3", "file://otherhost" + uri_of(playing)[7:], "http://example.com/a.wav",
        "a" * 200000, "file://" + "/" * 200000, uri_of(playing) + "?" + "&" * 100000,
    ]
    for uri in refused:
        error = bus.open_uri(uri)
        if not error:
            raise Failure(f"OpenUri {uri[:80]!r} answered success")
        if bus.get("Metadata").get("xesam:url") != uri_of(playing):
            raise Failure(f"after OpenUri {uri[:80]!r} the file loaded is no longer the one that played")
    expect_playing(bus, recorder, 1000.0, "after every refused OpenUri")
    summary.append(f"{len(refused)} URIs refused with an error while the file played on")

    # 4. A FIFO swapped in and out under a good name while it is asked for: every call answered.
    swapped = files.tone(b"swapped.wav", 700.0, 2.0)
    other = os.path.join(files.root, b"swapped.fifo")
    os.mkfifo(other)
    done = threading.Event()

    def swap():
        libc = __import__("ctypes").CDLL(None, use_errno=True)
        while not done.is_set():
            libc.renameat2(-100, swapped, -100, other, 2)  # AT_FDCWD, RENAME_EXCHANGE

    swapper = threading.Thread(target=swap, daemon=True)
    swapper.start()
    outcomes = {"loaded": 0, "refused": 0}
    try:
        for _ in range(40):
            outcomes["refused" if bus.open_uri(uri_of(swapped)) else "loaded"] += 1
    finally:
        done.set()
        swapper.join()
    app.check_alive()
    summary.append(f"a FIFO swapped under a name 40 times: {outcomes['loaded']} loaded, {outcomes['refused']} refused")

    # 5. The volume set over the bus holds for the next file, from its first block.
    bus.call("Stop", None)
    bus.set_volume(0.1)
    quiet = files.tone(b"quiet.wav", 500.0, 5.0, level=0.5)
    if bus.open_uri(uri_of(quiet)):
        raise Failure("the file after the volume change would not load")
    check_loaded(bus, quiet, 5.0, "the file after the volume change")
    if abs(bus.get("Volume") - 0.1) > 1e-9:
        raise Failure(f"after a load the bus says Volume {bus.get('Volume')}, expected 0.1")
    start = len(np.fromfile(recorder.path, dtype="<f4")) // 2
    bus.call("Play", None)
    expect_playing(bus, recorder, 500.0, "the file after the volume change")
    time.sleep(0.3)
    data = np.fromfile(recorder.path, dtype="<f4")
    data = data[:len(data) // 2 * 2].reshape(-1, 2)[start:]
    peak = np.max(np.abs(data))
    if abs(peak - 0.05) > 0.003:
        raise Failure(f"at Volume 0.1 a 0.5-peak file reached the sink at peak {peak:.4f}, expected 0.05")
    bus.call("Stop", None)
    summary.append(f"Volume 0.1 held over a load: peak {peak:.4f}")

    # 6. A burst of 200 OpenUri calls sent at once: each is answered in turn, and meanwhile the
    # window answers the mouse: the volume knob, turned by its wheel every 0.25 s, is drawn turned.
    loud = files.tone(b"burst-loud.wav", 300.0, 2.0, level=0.9)
    soft = files.tone(b"burst-soft.wav", 300.0, 2.0, level=0.05)
    bus.set_volume(0.5)
    time.sleep(0.5)  # the knob drawn at 50 first
    wheel = KnobWheel(app)
    sent, answers = bus.burst([uri_of(loud if i % 2 else soft) for i in range(200)])
    delays = wheel.stop()
    failed = [error for _, error in answers if error]
    if len(answers) != 200 or failed:
        raise Failure(f"of 200 OpenUri calls sent at once {len(answers)} were answered, {len(failed)} with an error "
                      f"({failed[:1]})")
    took = answers[-1][0] - sent
    if len(delays) < 4 or max(delays) > 1.0:
        raise Failure(f"while 200 OpenUri calls were answered over {took:.1f} s the volume knob took "
                      f"{', '.join(f'{d:.2f}' for d in delays)} s to be drawn turned after each turn of its wheel")
    summary.append(f"200 OpenUri sent at once, answered over {took:.1f} s while the knob was drawn turned "
                   f"{max(delays) * 1000:.0f} ms at most after each of {len(delays)} turns of its wheel")

    # 7. A drop of what cannot be played: the error box, and the window still answers.
    for path in (fifo, empty):
        subprocess.run([s.dropper, str(app.wid), "450", "180", path], check=True, capture_output=True, timeout=20)
        if not wait_for(lambda: find_windows(ERROR_TITLE, app.pid), 5):
            raise Failure(f"dropping {path!r} showed no error box")
        click_ok(find_windows(ERROR_TITLE, app.pid)[0])
        wait_for(lambda: not find_windows(ERROR_TITLE, app.pid), 5)
    app.check_alive()

    recorder.stop()
    close_and_judge(app)
    return "; ".join(summary)


SCENARIOS = {"names": scenario_names}

if __name__ == "__main__":
    sys.exit(main(SCENARIOS, mpris.BusScenario, __doc__, mpris.missing))
