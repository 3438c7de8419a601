#!/usr/bin/python3
"""The bus fuzzer: seeded random calls to the real program's MPRIS 2 service, on a private session
bus, with its window and the sound server, and what each one did to it judged.

Calls come from a table: OpenUri with hostile and existing names (bad escapes, '//' runs, %00,
schemes, very long URIs; good WAVs under Latin-1 and random byte names, a FIFO, a folder, an
unreadable file, a file of no frames, a float file peaking at 8.0), SetPosition and Seek with
right and wrong track ids and int64 extremes, the transport's methods, Volume set to any double,
Get and GetAll of every property, calls of wrong signatures, unknown methods, interfaces and
objects, and bursts of 200 OpenUri sent before any reply is read. They go in batches; after each:

- every call was answered (a reply or an error: an error to a bad call is an answer) within 1 s;
  in a burst each call is timed from when the player could first take it, the later of its
  sending and the previous reply;
- the program is alive and still on the bus;
- the window repaints: Volume is set over the bus to one of two values whose knob looks differ
  and the knob must show it on screen within 1 s;
- the sink, recorded throughout from the null sink's monitor, stayed finite and within full scale;
- reading a property the player lists (Get, GetAll) gave its value, not an error.

At the end a good file opened over the bus at Volume 1.0 must be heard at its own level (RMS
within 0.5 dB, both channels). A call unanswered for --patience seconds (3) counts as a hang:
the program's threads are sampled (and their stacks taken with gdb, when there is one), it is
killed and started again, and the run goes on; so does it after a crash or a frozen window.
`--cases` runs the named cases instead, one after another in a fixed order: a regression list.

    scripts/with-desktop dbus-run-session -- /usr/bin/python3 tests/e2e/fuzz_bus.py --seconds 60 \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import argparse
import math
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time
import types
import urllib.parse

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness.app import ERROR_TITLE, App  # noqa: E402
from harness.common import STARTED, Failure, fail_on_signals, missing_desktop, note, wait_for  # noqa: E402
from harness.layout import VOLUME_KNOB  # noqa: E402
from harness.measure import thread_cpu_seconds  # noqa: E402
from harness.recording import RATE, TimedMonitor  # noqa: E402
from harness.reference import active_span, dropouts  # noqa: E402
from harness.scenario import Scenario  # noqa: E402
from harness.x11 import click_ok, find_windows, root_area, window_geometry  # noqa: E402
from mpris import BUS_NAME, OBJECT, PLAYER, ROOT  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PROPERTIES = "org.freedesktop.DBus.Properties"
NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack"
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1

REPLY_LIMIT = 1.0       # s: every call is answered within this
REPAINT_LIMIT = 1.0     # s: the knob shows a volume set over the bus within this
FULL_SCALE = 1.0 + 1e-6  # the sink's float samples, with a float's rounding of 1.0
LEVEL_TOLERANCE_DB = 0.5
LEVEL_AMPLITUDE = 0.25  # the final file's sines: -15 dBFS RMS
GOOD_AMPLITUDE = 0.4    # the good files: within full scale even after the low pass's worst ringing (2.07 times)

# Errors that the bus daemon gives in the player's place: the call was not answered by it.
NOT_ANSWERED = {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown",
                "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected"}

# The properties MPRIS 2 requires and the player lists: reading one must give its value.
ROOT_PROPERTIES = ["CanQuit", "CanRaise", "HasTrackList", "Identity", "DesktopEntry", "SupportedUriSchemes",
                   "SupportedMimeTypes"]
PLAYER_PROPERTIES = ["PlaybackStatus", "Rate", "Metadata", "Volume", "Position", "MinimumRate", "MaximumRate",
                     "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl"]
# Optional in MPRIS 2 and not offered: an error is the right answer.
OPTIONAL_PROPERTIES = [(ROOT, "Fullscreen"), (ROOT, "CanSetFullscreen"), (PLAYER, "LoopStatus"),
                       (PLAYER, "Shuffle"), (PLAYER, "Nope")]

# Pieces of hostile URIs: bad UTF-8 in escapes (lone continuation bytes, lead bytes without their
# continuation, bytes UTF-8 never has, an overlong '/', a UTF-16 surrogate, past U+10FFFF), escaped
# slashes and NULs, broken escapes, dot segments, query and fragment marks.
FRAGMENTS = ["%AF", "%80", "%BF", "%E9", "%C7X", "%FF%FE", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "%C3%A9", "é",
             "%2F", "%2F%2F", "%00", "%", "%4", "%G1", "%25", "%20", "/", "//", "///", ".", "..", "..%2F", "?", "#", "&",
             "=", " ", "a", "x.wav", "~", "\\", ";", "@", ":"]
EXTENSIONS = ["wav", "WAV", "mp3", "flac", "ogg", "aiff", "", "."]
SCHEMES = ["file://", "file:", "file:/", "file:///", "FILE://", "File://", "file://localhost", "file://otherhost",
           "http://example.com", "https://", "smb://host/share", "", "/", "x-unknown:"]

# Reading the sink: what parec hands over, in float32 stereo frames.
FRAME_BYTES = 8


# ---------------------------------------------------------------------------------------------
# The test files.

def write_wav(path, samples, rate=RATE, floating=False):
    """A WAV of samples (frames, channels) as 16-bit PCM or 32-bit float; `path` may be bytes,
    for names that are no UTF-8."""
    samples = np.asarray(samples, dtype=float)
    if samples.ndim == 1:
        samples = samples[:, None]
    channels = samples.shape[1]
    if floating:
        data, tag, width = samples.astype("<f4").tobytes(), 3, 4
    else:
        data, tag, width = np.clip(np.round(samples * 32768), -32768, 32767).astype("<i2").tobytes(), 1, 2
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
              + b"fmt " + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * channels * width, channels * width,
                                      8 * width)
              + b"data" + struct.pack("<I", len(data)))
    with open(path, "wb") as f:
        f.write(header + data)
    return path


def sines(seconds, amplitude, left=440.0, right=660.0, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return np.column_stack([amplitude * np.sin(2 * np.pi * left * t), amplitude * np.sin(2 * np.pi * right * t)])


def file_uri(path):
    """file:// and the path's bytes escaped, as a file manager gives it."""
    return "file://" + urllib.parse.quote(os.fsencode(path), safe="/")


class TestFiles:
    """The files OpenUri names: good WAVs (some under names that are no UTF-8), and what is no
    playable file. `level` is the good file the run ends with."""

    def __init__(self, folder, rng):
        self.folder = os.fsencode(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.good = []
        self.other = {}

        def at(name):
            return os.path.join(self.folder, name if isinstance(name, bytes) else name.encode())

        self.good.append(write_wav(at("good.wav"), sines(2.0, GOOD_AMPLITUDE)))
        self.good.append(write_wav(at("good-48k.wav"), sines(1.5, GOOD_AMPLITUDE, rate=48000), rate=48000,
                                   floating=True))
        self.good.append(write_wav(at("mono.wav"), sines(1.0, GOOD_AMPLITUDE)[:, :1]))
        self.latin1 = write_wav(at(b"caf\xe9.wav"), sines(1.0, GOOD_AMPLITUDE))
        self.good.append(self.latin1)
        self.good.append(write_wav(at("café.wav"), sines(1.0, GOOD_AMPLITUDE)))
        self.good.append(write_wav(at("100% sure #1?.wav"), sines(1.0, GOOD_AMPLITUDE)))
        # Names of random bytes (no NUL, no '/'), most of them no UTF-8.
        for _ in range(3):
            name = bytes(rng.choice([b for b in range(1, 256) if b != 0x2F]) for _ in range(rng.randint(3, 12)))
            if name in (b".", b".."):
                name += b"x"
            self.good.append(write_wav(at(name + rng.choice([b".wav", b""])), sines(1.0, GOOD_AMPLITUDE)))

        fifo = at("fifo.wav")
        os.mkfifo(fifo)
        self.other["fifo"] = fifo
        self.other["folder"] = at("folder.wav")
        os.makedirs(self.other["folder"])
        # Unreadable to anyone but root (who reads it all the same: then it is one more good file).
        self.other["unreadable"] = write_wav(at("unreadable.wav"), sines(1.0, GOOD_AMPLITUDE))
        os.chmod(self.other["unreadable"], 0)
        self.other["no frames"] = write_wav(at("no-frames.wav"), np.zeros((0, 2)))
        self.other["over 8.0"] = write_wav(at("over-8.wav"), sines(2.0, 8.0, 1000.0, 1000.0), floating=True)
        self.other["dangling link"] = at("dangling.wav")
        os.symlink(at("nothing-here.wav"), self.other["dangling link"])
        self.level_samples = sines(2.0, LEVEL_AMPLITUDE, 1000.0, 1500.0)
        self.level = write_wav(at("level.wav"), self.level_samples)
        # What the file holds, as a 16-bit reader gives it back.
        self.level_samples = np.round(np.clip(self.level_samples * 32768, -32768, 32767)) / 32768

    def existing(self):
        return self.good + list(self.other.values())


# ---------------------------------------------------------------------------------------------
# The calls.

class Call:
    """One method call: `must_answer` when the player must answer it with a value (reading a
    property it lists), else any answer will do. A `wait` call sends nothing and lets what plays
    play on."""

    def __init__(self, interface, method, signature=None, args=(), label=None, must_answer=False, path=OBJECT,
                 wait=0.0):
        self.interface = interface
        self.method = method
        self.signature = signature
        self.args = args
        self.path = path
        self.must_answer = must_answer
        self.wait = wait
        self.label = label or self._describe()

    def _describe(self):
        if self.wait:
            return f"(wait {self.wait:.2f} s)"
        shown = []
        for value in self.args:
            text = repr(value)
            shown.append(text if len(text) <= 90 else f"{text[:60]}...{text[-20:]} [{len(text) - 2} chars]")
        where = "" if self.path == OBJECT else f" on {self.path}"
        name = self.method if self.interface in (PLAYER, ROOT) else f"{self.interface}.{self.method}"
        signature = "" if self.signature is None else f" {self.signature}"
        return f"{name}{signature} {', '.join(shown)}".rstrip() + where

    def parameters(self):
        return None if self.signature is None else GLib.Variant(self.signature, tuple(self.args))


def player_call(method, signature=None, *args, **kw):
    return Call(PLAYER, method, signature, args, **kw)


def get(interface, name, must_answer=True):
    return Call(PROPERTIES, "Get", "(ss)", (interface, name), label=f"Get {name}", must_answer=must_answer)


def get_all(interface, must_answer=True):
    return Call(PROPERTIES, "GetAll", "(s)", (interface,), label=f"GetAll {interface}", must_answer=must_answer)


def set_volume(value, why=""):
    return Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Volume", GLib.Variant("d", value)),
                label=f"Set Volume {value!r}{why}")


def open_uri(uri):
    return player_call("OpenUri", "(s)", uri)


def long_uris():
    """The very long ones, by name."""
    return {"200,000 characters, no scheme": "a" * 200000,
            "'file://' and 200,000 slashes": "file://" + "/" * 200000,
            "a query of 100,000 '&'": "file:///tmp/x?" + "&" * 100000}


class Table:
    """Seeded random calls. `track` is the track id last seen in a Metadata reply, so that
    SetPosition is sometimes given the right one."""

    def __init__(self, rng, files):
        self.rng = rng
        self.files = files
        self.track = NO_TRACK

    def choose(self, weighted):
        total = sum(weight for weight, _ in weighted)
        pick = self.rng.uniform(0, total)
        for weight, make in weighted:
            pick -= weight
            if pick <= 0:
                return make()
        return weighted[-1][1]()

    # -- URIs -----------------------------------------------------------------------------------

    def existing_uri(self):
        path = os.fsencode(self.rng.choice(self.files.existing()))
        quoted = urllib.parse.quote(path, safe="/")
        uri = self.rng.choice(["file://", "file://", "file://localhost", "FILE://", "file:"]) + quoted
        if self.rng.random() < 0.1:
            uri = path.decode("utf-8", "replace")  # a bare path, no scheme
        if self.rng.random() < 0.4:
            uri = self.mutate(uri)
        return uri

    def piece(self, most=3):
        return "".join(self.rng.choice(FRAGMENTS) for _ in range(self.rng.randint(1, most)))

    def extension(self):
        return self.rng.choice(EXTENSIONS) if self.rng.random() < 0.5 else self.piece(2)

    def mutate(self, uri):
        kind = self.rng.randrange(7)
        at = self.rng.randrange(len(uri) + 1)
        if kind == 0:
            return uri + "/"
        if kind == 1:
            return uri.replace("/", "/" * self.rng.randint(2, 6), 1 + self.rng.randrange(3))
        if kind == 2:
            return uri[:at] + self.rng.choice(FRAGMENTS) + uri[at:]
        if kind == 3:
            return uri + self.rng.choice(["%00", "%00.wav", "?", "#x", "?a=b&&c"])
        if kind == 4:
            return uri[:at] + uri[at + 1:]
        if kind == 5:
            return uri.upper() if self.rng.random() < 0.5 else uri.replace(".wav", ".WAV")
        # Another extension, as a file manager would pass a name it did not make.
        return uri.rsplit(".", 1)[0] + "." + self.extension()

    def random_uri(self):
        if self.rng.random() < 0.5:
            uri = self.rng.choice(SCHEMES) + self.piece(8)
        else:
            # Shaped as a path: folders, then a name and an extension, each of hostile pieces.
            folders = [self.piece() for _ in range(self.rng.randint(0, 3))]
            name = self.piece() + "." + self.extension()
            uri = self.rng.choice(SCHEMES) + "/" + "/".join(folders + [name])
        if self.rng.random() < 0.2:
            uri += "/"
        return uri

    def garbage_uri(self):
        # Any characters a D-Bus string may hold (valid UTF-8, no NUL): controls, astral planes.
        alphabet = [chr(c) for c in (1, 9, 10, 27, 127, 0xA0, 0xFEFF, 0xFFFD, 0x10FFFF, 0x1F3B5)] + list("/%.:?#")
        return "".join(self.rng.choice(alphabet) for _ in range(self.rng.randint(0, 40)))

    def long_uri(self):
        named = list(long_uris().values())
        if self.rng.random() < 0.6:
            return self.rng.choice(named)
        size = self.rng.randint(20000, 1 << 20)
        piece = self.rng.choice(FRAGMENTS) + self.rng.choice(FRAGMENTS)
        return (self.rng.choice(SCHEMES) + piece * (size // len(piece) + 1))[:size]

    def uri(self, long_ones=True):
        choices = [(35, self.existing_uri), (50, self.random_uri), (8, self.garbage_uri)]
        if long_ones:
            choices.append((1, self.long_uri))
        return self.choose(choices)

    # -- calls ----------------------------------------------------------------------------------

    def int64(self):
        return self.rng.choice([0, 1, -1, 500000, 1500000, -1000000, 10 ** 12, -10 ** 12, INT64_MAX, INT64_MIN,
                                INT64_MAX - 1, INT64_MIN + 1, self.rng.randint(-5000000, 5000000),
                                self.rng.randint(INT64_MIN, INT64_MAX)])

    def volume(self):
        return self.rng.choice([math.nan, math.inf, -math.inf, -1.0, 2.0, 1e308, -1e308, 5e-324, -0.0, 0.0, 1.0,
                                self.rng.random(), self.rng.random(), self.rng.uniform(-10, 10)])

    def track_id(self):
        return self.rng.choice([self.track, self.track, NO_TRACK, "/", "/org/ardavel/Ardavel/Track/0",
                                f"/org/ardavel/Ardavel/Track/{self.rng.randint(1, 1000)}", "/org/mpris/MediaPlayer2",
                                "/a/b/c" * 20])

    def transport(self):
        method = self.rng.choice(["Play", "Play", "Pause", "PlayPause", "PlayPause", "Stop", "Next", "Previous"])
        return player_call(method)

    def property_read(self):
        if self.rng.random() < 0.15:
            return get_all(self.rng.choice([ROOT, PLAYER]))
        if self.rng.random() < 0.1:
            interface, name = self.rng.choice(OPTIONAL_PROPERTIES)
            return get(interface, name, must_answer=False)
        if self.rng.random() < 0.4:
            return get(PLAYER, "Metadata")
        interface = self.rng.choice([ROOT, PLAYER, PLAYER])
        return get(interface, self.rng.choice(ROOT_PROPERTIES if interface == ROOT else PLAYER_PROPERTIES))

    def wrong_calls(self):
        """Calls of wrong signatures, unknown methods, interfaces and objects, and writes to what
        cannot be written (any answer will do), each made when called."""
        rng = self.rng
        v = GLib.Variant

        def uri():
            return self.uri(long_ones=False)

        return [
            lambda: player_call("OpenUri"),
            lambda: player_call("OpenUri", "(i)", rng.randint(-5, 5)),
            lambda: player_call("OpenUri", "(ss)", uri(), uri()),
            lambda: player_call("OpenUri", "(as)", [uri(), uri()]),
            lambda: player_call("OpenUri", "(v)", v("s", uri())),
            lambda: player_call("OpenUri", "(ay)", b"file:///caf\xe9.wav"),
            lambda: player_call("SetPosition", "(sx)", "/org/x", self.int64()),
            lambda: player_call("SetPosition", "(xo)", self.int64(), self.track),
            lambda: player_call("SetPosition", "(o)", self.track),
            lambda: player_call("SetPosition", "(oxx)", self.track, 0, 0),
            lambda: player_call("SetPosition", "(od)", self.track, 1.5),
            lambda: player_call("Seek", "(s)", "10"),
            lambda: player_call("Seek", "(d)", rng.choice([math.nan, 1e300, -1.0])),
            lambda: player_call("Seek"),
            lambda: player_call("Seek", "(t)", 2 ** 64 - 1),
            lambda: player_call("Seek", "(xx)", 1, 2),
            lambda: player_call("Play", "(s)", "now"),
            lambda: player_call("Frobnicate"),
            lambda: Call(ROOT, "Frobnicate", "(i)", (1,)),
            lambda: Call("org.example.Nope", "Play"),
            lambda: Call(PLAYER, "Play", path="/org/mpris"),
            lambda: Call(PLAYER, "Play", path="/"),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Volume", v("s", "loud"))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Volume", v("i", 1))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Volume", v("ad", [0.5, 0.5]))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (ROOT, "Identity", v("s", "Other"))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Position", v("x", 0))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Metadata", v("a{sv}", {}))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", (PLAYER, "Nope", v("b", True))),
            lambda: Call(PROPERTIES, "Set", "(ssv)", ("org.example.Nope", "Volume", v("d", 0.5))),
            lambda: Call(PROPERTIES, "Set", "(ssd)", (PLAYER, "Volume", 0.5)),
            lambda: Call(PROPERTIES, "Get", "(s)", (PLAYER,)),
            lambda: Call(PROPERTIES, "Get", "(ss)", ("org.example.Nope", "Volume")),
            lambda: Call(PROPERTIES, "Get", "(si)", (PLAYER, 3)),
            lambda: Call(PROPERTIES, "GetAll", "(s)", ("org.example.Nope",)),
            lambda: Call(PROPERTIES, "GetAll"),
            lambda: Call("org.freedesktop.DBus.Introspectable", "Introspect"),
            lambda: Call("org.freedesktop.DBus.Peer", "Ping"),
        ]

    def wrong(self):
        return self.rng.choice(self.wrong_calls())()

    def calls(self):
        """One call, or a few that go together."""
        return self.choose([
            (30, lambda: open_uri(self.uri())),
            # Opened and played, as a file manager's "Open with" does: files that play are heard.
            (4, lambda: [open_uri(self.existing_uri()), player_call("Play")]),
            (16, self.transport),
            (5, lambda: player_call("SetPosition", "(ox)", self.track_id(), self.int64())),
            (4, lambda: player_call("Seek", "(x)", self.int64())),
            (1, lambda: Call(ROOT, "Raise")),
            (8, lambda: set_volume(self.volume())),
            (18, self.property_read),
            (12, self.wrong),
            (6, lambda: Call(None, None, wait=self.rng.uniform(0.05, 0.8))),
        ])

    def batch(self):
        """(calls, is_burst): a burst of 200 OpenUri, or 10 to 30 calls one after another."""
        if self.rng.random() < 0.12:
            return [open_uri(self.uri(long_ones=False)) for _ in range(200)], True
        calls = []
        for _ in range(self.rng.randint(10, 30)):
            made = self.calls()
            calls += made if isinstance(made, list) else [made]
        return calls, False


# ---------------------------------------------------------------------------------------------
# Sending them, and timing the answers.

class Answer:
    def __init__(self, call, sent):
        self.call = call
        self.sent = sent
        self.replied = None
        self.value = None
        self.error = None  # the remote error's name, or GLib's message for a local one
        self.message = None

    @property
    def done(self):
        return self.replied is not None

    @property
    def answered(self):
        """A reply or an error from the player itself (not the bus daemon's word for its absence)."""
        return self.done and self.error not in NOT_ANSWERED and not (self.error or "").startswith("local:")

    def seconds(self):
        return None if self.replied is None else self.replied - self.sent

    def summary(self):
        if not self.done:
            return "no answer"
        what = f"error {self.error}: {self.message}" if self.error else f"-> {shorten(str(self.value), 160)}"
        return f"{1000 * self.seconds():.1f} ms {what}"


def shorten(text, limit):
    return text if len(text) <= limit else f"{text[:limit - 30]}...{text[-20:]} [{len(text)} chars]"


class Bus:
    """The session bus, calls sent asynchronously so that each reply is timed when it arrives
    and a burst can be sent before any is read. Everything sent is logged to `log_path`."""

    def __init__(self, log_path, patience):
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.context = GLib.MainContext.default()
        self.log = open(log_path, "w", buffering=1)
        self.patience = patience
        self.recent = []
        self.count = 0

    def send(self, call):
        answer = Answer(call, time.monotonic())
        self.count += 1
        self.recent = (self.recent + [answer])[-40:]

        def finished(connection, result, _):
            answer.replied = time.monotonic()
            try:
                answer.value = connection.call_finish(result).unpack()
            except GLib.Error as error:
                remote = Gio.DBusError.get_remote_error(error)
                answer.error = remote or f"local: {error.message}"
                answer.message = error.message.replace(f"GDBus.Error:{remote}: ", "", 1) if remote else error.message

        # GDBus's own time-out only ends the wait; whether an answer was late is judged here.
        self.connection.call(BUS_NAME, call.path, call.interface, call.method, call.parameters(), None,
                             Gio.DBusCallFlags.NO_AUTO_START, int(1000 * (self.patience + 5)), None, finished, None)
        return answer

    def wait(self, answers, deadline):
        """Runs the main loop until every answer is in or `deadline` (monotonic) has passed."""
        tick = GLib.timeout_add(20, lambda: True)
        try:
            while not all(a.done for a in answers) and time.monotonic() < deadline:
                self.context.iteration(True)
        finally:
            GLib.source_remove(tick)
        for answer in answers:
            self.log.write(f"[{answer.sent - STARTED:8.3f}] {answer.call.label}: {answer.summary()}\n")

    def call(self, call):
        answer = self.send(call)
        self.wait([answer], answer.sent + self.patience)
        return answer

    def has_player(self):
        try:
            reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", GLib.Variant("(s)", (BUS_NAME,)), None, 0, 5000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return False

    def mark(self, text):
        """A line among the calls: what happened between them."""
        self.recent = (self.recent + [text])[-40:]
        self.log.write(f"[{time.monotonic() - STARTED:8.3f}] --- {text}\n")

    def last_calls(self, count=12, answers=None):
        """The last calls sent and their answers (or those given: a burst's, in the order answered)."""
        return "\n".join(f"      {a.call.label}: {a.summary()}" if isinstance(a, Answer) else f"      --- {a}"
                         for a in (self.recent if answers is None else answers)[-count:])


# ---------------------------------------------------------------------------------------------
# The sink, recorded throughout.

class Sink(TimedMonitor):
    """What the null sink plays, from its monitor: every chunk kept on disk rather than in memory
    (a run may be long), and for each its arrival time, peak and count of samples that are no
    number."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "wb")
        self.chunks = []  # (arrival, frames so far, peak, not finite)
        self.count = 0
        super().__init__(latency_ms=10)

    def _read(self):
        carry = b""
        fd = self.process.stdout.fileno()
        for data in iter(lambda: os.read(fd, 1 << 16), b""):
            arrived = time.monotonic()
            data = carry + data
            whole = len(data) // FRAME_BYTES * FRAME_BYTES
            data, carry = data[:whole], data[whole:]
            samples = np.frombuffer(data, dtype="<f4")
            finite = np.isfinite(samples)
            peak = float(np.abs(samples[finite]).max()) if finite.any() else 0.0
            self.file.write(data)
            with self.lock:
                self.count += whole // FRAME_BYTES
                self.chunks.append((arrived, self.count, peak, int((~finite).sum())))

    def frames(self):
        with self.lock:
            return self.count

    def worst(self, after, before):
        """(peak, not finite, arrival of the loudest chunk) of what arrived between the two times."""
        with self.lock:
            chunks = [c for c in self.chunks if after < c[0] <= before]
        if not chunks:
            return 0.0, 0, None
        loudest = max(chunks, key=lambda c: c[2])
        return loudest[2], sum(c[3] for c in chunks), loudest[0]

    def samples(self, first, last=None):
        """Frames [first, last) received so far, as a (frames, 2) array."""
        self.file.flush()
        data = np.fromfile(self.path, dtype="<f4", offset=FRAME_BYTES * first)
        return data[:len(data) // 2 * 2].reshape(-1, 2)[:None if last is None else last - first].astype(float)

    def stop(self):
        super().stop()
        self.file.close()


# ---------------------------------------------------------------------------------------------
# The program, its findings, and starting it again after a fatal one.

def other_ardavels(own):
    """(pid, binary) of the Ardavel processes on this machine other than `own`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != own:
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == "Ardavel":
                        found.append((int(entry), os.readlink(f"/proc/{entry}/exe")))
            except OSError:
                pass
    return found


class Finding:
    def __init__(self, kind, message, fatal, calls, log):
        self.kind, self.message, self.fatal, self.calls, self.log = kind, message, fatal, calls, log


class Fuzz:
    def __init__(self, scenario, patience):
        self.s = scenario
        self.patience = patience
        self.bus = Bus(scenario.file("calls.log"), patience)
        self.sink = Sink(scenario.file("sink.raw"))
        self.findings = []
        self.instances = 0
        self.app = None
        self.checked_sink_until = time.monotonic()
        self.slowest = (0.0, "")
        self.knob = None
        self.batches = 0
        self.bursts = 0
        self.sink_peak = 0.0
        self.table_track = None
        self.unsent = 0

    # -- the program ----------------------------------------------------------------------------

    def start(self):
        self.instances += 1
        work = self.s.file(f"app-{self.instances}")
        os.makedirs(work, exist_ok=True)
        self.app = App(self.s.binary, work, self.s.closer, lift_priority=True)
        self.s.apps.append(self.app)
        self.app.start()
        self.bus.mark(f"Ardavel started (instance {self.instances}, pid {self.app.pid})")
        if not wait_for(self.bus.has_player, 10, 0.1):
            raise Failure(f"Ardavel's window is up but {BUS_NAME} is not on the bus ({self.app.log_tail()})")
        self.learn_knob()

    def alive(self):
        return self.app.process.poll() is None

    def ending(self):
        code = self.app.process.returncode
        how = f"signal {signal.Signals(-code).name}" if code < 0 else f"status {code}"
        # Other tests on this machine run their own Ardavel; one that ended cleanly may have been
        # ended by them rather than by a call.
        others = [f"{pid} {path}" for pid, path in other_ardavels(self.app.pid)]
        return how + (f"; meanwhile another Ardavel ran on this machine: {', '.join(others)}" if others else "")

    def log_tail(self, count=8):
        """The end of the program's log, a line repeated shown once with its count."""
        runs = []
        for text in self.app.log_text().splitlines()[-200:]:
            if runs and runs[-1][0] == text:
                runs[-1][1] += 1
            else:
                runs.append([text, 1])
        return " | ".join(text if n == 1 else f"{text} (x{n})" for text, n in runs[-count:])

    def find(self, kind, message, fatal=False, context=None):
        finding = Finding(kind, message, fatal, self.bus.last_calls(answers=context), self.log_tail())
        self.findings.append(finding)
        note(f"FINDING [{kind}] {message}")
        if fatal:
            self.restart(kind)

    def restart(self, kind):
        """After a crash, a hang or a frozen window: evidence kept, then a new instance."""
        label = f"app-{self.instances}"
        if self.alive():
            if kind == "hang":
                self.findings[-1].message += "; " + self.thread_report(label)
            try:
                self.app.screenshot(f"{kind}")
            except Failure:
                pass
            self.app.kill()
        note(f"starting Ardavel again after the {kind}")
        self.start()

    def thread_report(self, label):
        """Which of the program's threads spin (CPU over one second), and their stacks (gdb)."""
        pid = self.app.pid
        try:
            before = thread_cpu_seconds(pid)
            time.sleep(0.5)
            after = thread_cpu_seconds(pid)
        except OSError:
            return "its threads could not be read"
        busy = sorted(((after[n] - before.get(n, 0.0), n) for n in after), reverse=True)[:3]
        report = "busiest threads: " + ", ".join(f"'{n}' {200 * share:.0f}%" for share, n in busy)
        if shutil.which("gdb"):
            stacks = self.s.file(f"{label}-stacks.txt")
            with open(stacks, "w") as f:
                subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"], stdout=f,
                               stderr=subprocess.STDOUT, timeout=60)
            report += f" (stacks in {stacks})"
        return report

    # -- calls ----------------------------------------------------------------------------------

    def judge(self, answer, started=None, context=None):
        """Finds what is wrong with one answer; returns False when the program is gone or hung
        (and has been started again). `context`: the answers to show with a finding, when not
        the last ones sent."""
        call = answer.call

        def find(kind, message, fatal=False):
            self.find(kind, message, fatal, context)

        started = answer.sent if started is None else started
        if not answer.done:
            find("hang", f"{call.label}: no answer within {self.patience:.0f} s (killed, started again)", fatal=True)
            return False
        if answer.error.startswith("local:") if answer.error else False:
            # GLib would not send it: nothing the player did.
            self.unsent += 1
            return True
        if not answer.answered:
            # The daemon tells of the closed socket a moment before the process has ended.
            if wait_for(lambda: not self.alive(), 2, 0.05):
                find("dead", f"Ardavel ended ({self.ending()}) on {call.label}", fatal=True)
            else:
                find("off the bus", f"{call.label}: the bus answered for the player ({answer.error}: "
                                         f"{answer.message})", fatal=True)
            return False
        took = answer.replied - started
        if took > self.slowest[0]:
            self.slowest = (took, call.label)
        if took > REPLY_LIMIT:
            find("late", f"{call.label}: answered after {took:.2f} s")
        if call.must_answer and answer.error:
            find("error", f"{call.label}: answered {answer.error}: {answer.message}")
        if not answer.error and call.method == "Get" and call.args[1] == "Metadata":
            track = answer.value[0].get("mpris:trackid")
            if track:
                self.table_track = track
        return True

    def call(self, call):
        if call.wait:
            time.sleep(call.wait)
            return True
        return self.judge(self.bus.call(call))

    def run_batch(self, calls, burst=False):
        """Sends the calls (a burst all at once), judges every answer, then the program's state."""
        self.batches += 1
        self.table_track = None
        if burst:
            self.bursts += 1
            answers = [self.bus.send(c) for c in calls]
            last_sent = answers[-1].sent
            self.bus.wait(answers, last_sent + self.patience)
            # Answered in the order they arrive: each is timed from when the player could first
            # take it, the later of its sending and the answer before it.
            previous = None
            # What the player did not answer (the daemon's word for its absence comes for all at
            # once) follows in the order sent: the first of it is the call it died or hung on.
            in_order = sorted(answers, key=lambda a: (0, a.replied) if a.answered else (1, a.sent))
            for index, answer in enumerate(in_order):
                started = answer.sent if previous is None else max(answer.sent, previous)
                if not self.judge(answer, started, in_order[max(0, index - 11):index + 1]):
                    break
                previous = answer.replied
        else:
            for call in calls:
                if not self.call(call):
                    break
        self.after_batch()

    def after_batch(self):
        if not self.alive():
            self.find("dead", f"Ardavel ended ({self.ending()}) between calls", fatal=True)
        self.check_sink()
        if self.alive():
            self.check_window()

    # -- the window -----------------------------------------------------------------------------

    def knob_pixels(self):
        x, y = self.app.screen(VOLUME_KNOB[0], VOLUME_KNOB[1])
        return root_area(x, y, VOLUME_KNOB[2], VOLUME_KNOB[3]).astype(float)

    def settled_knob(self, volume):
        """Sets the volume and returns the knob's look once it holds still."""
        answer = self.bus.call(set_volume(volume, " (the knob's look)"))
        if not answer.answered or answer.error:
            raise Failure(f"a newly started Ardavel did not take Set Volume {volume}: {answer.summary()}")
        time.sleep(0.1)
        previous = self.knob_pixels()
        for _ in range(40):
            time.sleep(0.05)
            current = self.knob_pixels()
            if np.array_equal(current, previous):
                return current
            previous = current
        raise Failure("the volume knob never held still after Volume was set")

    def learn_knob(self):
        """The knob's look at two volumes, for telling a repaint."""
        self.knob = {0.2: self.settled_knob(0.2), 0.8: self.settled_knob(0.8)}
        apart = np.abs(self.knob[0.2] - self.knob[0.8]).mean()
        if apart < 0.5:
            raise Failure(f"the volume knob looks the same at volume 0.2 and 0.8 (mean difference {apart:.2f})")
        self.knob_apart = apart

    def clear_error_box(self):
        """An error box over the knob would hide it: it is dismissed as a person would."""
        kx, ky = self.app.screen(VOLUME_KNOB[0], VOLUME_KNOB[1])
        for box in find_windows(f"^{ERROR_TITLE}$", self.app.pid):
            try:
                bx, by, bw, bh = window_geometry(box)
                if bx < kx + VOLUME_KNOB[2] and kx < bx + bw and by < ky + VOLUME_KNOB[3] and ky < by + bh:
                    click_ok(box)
                    wait_for(lambda: box not in find_windows(f"^{ERROR_TITLE}$", self.app.pid), 2, 0.1)
                    self.app.park_pointer()
            except Failure:
                pass  # a box a later load has replaced is gone before it is looked at

    def check_window(self):
        self.clear_error_box()
        current = self.knob_pixels()
        target = max(self.knob, key=lambda v: np.abs(current - self.knob[v]).mean())
        answer = self.bus.call(set_volume(target, " (does the window repaint?)"))
        if not self.judge(answer):
            return

        def shows():
            return np.abs(self.knob_pixels() - self.knob[target]).mean() < 0.25 * self.knob_apart

        if not wait_for(shows, max(0.0, answer.sent + REPAINT_LIMIT - time.monotonic()), 0.02):
            if shows():  # the last look, taken after the limit, may have come just in time
                return
            shot = self.app.screenshot("frozen")
            self.find("frozen", f"the volume knob did not show volume {target} (set over the bus, answered in "
                                f"{1000 * answer.seconds():.0f} ms) within {REPAINT_LIMIT:.0f} s ({shot.path})",
                      fatal=True)

    # -- the sink -------------------------------------------------------------------------------

    def check_sink(self, until=None):
        until = until or time.monotonic()
        peak, not_finite, when = self.sink.worst(self.checked_sink_until, until)
        self.checked_sink_until = until
        self.sink_peak = max(self.sink_peak, peak)
        if not_finite:
            self.find("sink", f"{not_finite} sample(s) that are no number reached the sink")
        if peak > FULL_SCALE:
            # The calls sent before it reached the sink.
            before = [a for a in self.bus.recent if not isinstance(a, Answer) or a.sent < when]
            self.find("sink", f"the sink reached {peak:.3f} ({20 * math.log10(peak):+.1f} dBFS) at "
                              f"{when - STARTED:.2f} s, beyond full scale", context=before)

    # -- the end --------------------------------------------------------------------------------

    def check_level(self):
        """A good file opened over the bus at Volume 1.0 and played: heard at its own level."""
        if not self.alive():
            self.start()
        steps = [player_call("Stop"), set_volume(1.0), open_uri(file_uri(self.s.files.level))]
        for step in steps:
            if not self.call(step):
                return "not measured: the program did not take the file"
        seconds = len(self.s.files.level_samples) / RATE
        mark = self.sink.frames()
        if not self.call(player_call("Play")):
            return "not measured: the program did not take Play"

        def stopped():
            answer = self.bus.call(get(PLAYER, "PlaybackStatus"))
            return not self.judge(answer) or answer.value == ("Stopped",)

        if not wait_for(stopped, seconds + 5, 0.2):
            self.find("level", f"the {seconds:.0f} s file still played {seconds + 5:.0f} s after Play")
        time.sleep(0.3)
        self.check_sink()
        heard = self.sink.samples(mark)
        span = active_span(heard)
        if span is None:
            self.find("level", "the good file played at Volume 1.0 was not heard at all")
            return "silent"
        middle = heard[span[0] + int(0.1 * RATE):span[1] - int(0.1 * RATE)]
        gaps = dropouts(middle)
        keep = np.ones(len(middle), dtype=bool)
        for start, length in gaps:
            keep[start:start + length] = False
        heard_rms = np.sqrt(np.mean(middle[keep] ** 2, axis=0))
        own_rms = np.sqrt(np.mean(self.s.files.level_samples ** 2, axis=0))
        errors = 20 * np.log10(heard_rms / own_rms)
        heard_seconds = (span[1] - span[0]) / RATE
        text = (f"level.wav heard at {20 * math.log10(heard_rms[0]):.2f} / {20 * math.log10(heard_rms[1]):.2f} dBFS "
                f"RMS, the file holds {20 * math.log10(own_rms[0]):.2f} / {20 * math.log10(own_rms[1]):.2f} "
                f"({errors[0]:+.2f} / {errors[1]:+.2f} dB, {heard_seconds:.2f} s heard of {seconds:.2f})")
        if np.any(np.abs(errors) > LEVEL_TOLERANCE_DB) or heard_seconds < 0.9 * seconds:
            self.find("level", text)
        return text


# ---------------------------------------------------------------------------------------------
# The named cases, in a fixed order.

def named_cases(files):
    """(name, calls, is_burst) of the cases the table draws from, each on its own."""
    def uri(path):
        return file_uri(path)

    good = files.good[0]
    latin1 = files.latin1
    absolute = os.fsdecode(good)
    cases = [
        ("good file, played", [open_uri(uri(good)), player_call("Play"), Call(None, None, wait=0.6)]),
        ("file://localhost/abs", [open_uri("file://localhost" + urllib.parse.quote(os.fsencode(good)))]),
        ("file:/abs", [open_uri("file:" + urllib.parse.quote(os.fsencode(good)))]),
        ("FILE:///abs", [open_uri("FILE://" + urllib.parse.quote(os.fsencode(good)))]),
        ("file://otherhost/x", [open_uri("file://otherhost/x.wav")]),
        ("http: URI", [open_uri("http://example.com/x.wav")]),
        ("no scheme, absolute path", [open_uri(absolute)]),
        ("no scheme, relative name", [open_uri("x.wav")]),
        ("empty URI", [open_uri("")]),
        ("trailing '/'", [open_uri(uri(good) + "/")]),
        ("'//' runs", [open_uri(uri(good).replace("/", "//").replace("file:////", "file:///"))]),
        ("%00 in the name", [open_uri(uri(good)[:-4] + "%00.wav")]),
        ("a name with '%', '#' and '?'", [open_uri(uri(files.good[5]))]),
        ("Latin-1 byte name (caf%E9.wav), then Metadata", [open_uri(uri(latin1)), get(PLAYER, "Metadata"),
                                                          get_all(PLAYER)]),
        ("UTF-8 name (café.wav), then Metadata", [open_uri(uri(files.good[4])), get(PLAYER, "Metadata")]),
        ("random byte names, then Metadata", [c for path in files.good[6:] for c in (open_uri(uri(path)),
                                                                                   get(PLAYER, "Metadata"))]),
        ("file:///.%AF", [open_uri("file:///.%AF")]),
        ("file:///%E9", [open_uri("file:///%E9")]),
        ("file:///%C7X%2F%2F", [open_uri("file:///%C7X%2F%2F")]),
        ("overlong and surrogate escapes", [open_uri("file:///%C0%AF"), open_uri("file:///%ED%A0%80.wav"),
                                            open_uri("file:///%F4%90%80%80")]),
        ("a FIFO", [open_uri(uri(files.other["fifo"]))]),
        ("a folder", [open_uri(uri(files.other["folder"]))]),
        ("an unreadable file", [open_uri(uri(files.other["unreadable"]))]),
        ("a dangling link", [open_uri(uri(files.other["dangling link"]))]),
        ("a WAV of no frames, played", [open_uri(uri(files.other["no frames"])), player_call("Play"),
                                        get(PLAYER, "Metadata"), get(PLAYER, "Position")]),
        ("a float WAV peaking at 8.0, played at Volume 1", [set_volume(1.0), open_uri(uri(files.other["over 8.0"])),
                                                            player_call("Play"), Call(None, None, wait=1.0),
                                                            player_call("Stop")]),
    ]
    cases += [(f"long URI: {name}", [open_uri(text)]) for name, text in long_uris().items()]
    seeks = [player_call("SetPosition", "(ox)", track, position)
             for track in ("/org/ardavel/Ardavel/Track/1", NO_TRACK)
             for position in (500000, -1, 10 ** 12, INT64_MAX, INT64_MIN)]
    cases += [
        ("SetPosition: right and wrong track ids, negative, huge, int64 extremes",
         [open_uri(uri(good)), player_call("Play")] + seeks),
        ("Seek: int64 extremes, while playing", [open_uri(uri(good)), player_call("Play")]
         + [player_call("Seek", "(x)", x) for x in (INT64_MAX, INT64_MIN, 0, -1, 1)]
         + [player_call("Play"), player_call("Seek", "(x)", INT64_MIN), player_call("Seek", "(x)", INT64_MAX)]),
        ("transport with a file and without", [player_call(m) for m in ("Play", "Pause", "PlayPause", "PlayPause",
                                                                        "Stop", "Next", "Previous")]
         + [Call(ROOT, "Raise"), open_uri("file:///nothing-here.wav")]
         + [player_call(m) for m in ("Stop", "Play", "Pause", "PlayPause", "Next", "Previous")]),
        ("Volume: NaN, inf, -1, 2, 1e308, 0..1", [set_volume(v) for v in (math.nan, math.inf, -math.inf, -1.0, 2.0,
                                                                          1e308, 5e-324, 0.0, 0.5, 1.0)]
         + [get(PLAYER, "Volume")]),
        ("Get and GetAll of every property", [get(ROOT, n) for n in ROOT_PROPERTIES]
         + [get(PLAYER, n) for n in PLAYER_PROPERTIES] + [get_all(ROOT), get_all(PLAYER)]
         + [get(i, n, must_answer=False) for i, n in OPTIONAL_PROPERTIES]),
    ]
    # Every wrong call of the table once, in its order.
    cases.append(("wrong signatures, unknown methods, interfaces, objects",
                  [make() for make in Table(random.Random(0), files).wrong_calls()]))
    burst = [open_uri(p) for _ in range(20) for p in
             (uri(good), "file:///x/", uri(files.other["folder"]), "http://x", uri(files.good[1]), "file:///%20",
              "", "FILE:///tmp", "file://localhost/", uri(files.good[2]))]
    return [(name, calls, False) for name, calls in cases] + [("a burst of 200 OpenUri", burst, True)]


# ---------------------------------------------------------------------------------------------

def report_findings(fuzz):
    lines = []
    for number, finding in enumerate(fuzz.findings[:20], 1):
        lines.append(f"  {number}. [{finding.kind}] {finding.message}")
        if finding.fatal or number <= 3:
            lines.append(f"     the last calls sent:\n{finding.calls}")
            lines.append(f"     the program's log: {finding.log}")
    if len(fuzz.findings) > 20:
        lines.append(f"  ... and {len(fuzz.findings) - 20} more (calls.log)")
    return "\n".join(lines)


def run_fuzz(s, args):
    rng = random.Random(args.seed)
    s.files = TestFiles(s.file("files"), rng)
    fuzz = Fuzz(s, args.patience)
    s.fuzz = fuzz
    table = Table(rng, s.files)
    fuzz.start()
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        calls, burst = table.batch()
        before = len(fuzz.findings)
        fuzz.run_batch(calls, burst)
        if fuzz.table_track:
            table.track = fuzz.table_track
        note(f"batch {fuzz.batches}: {'a burst of ' if burst else ''}{len(calls)} calls"
             + (f", {len(fuzz.findings) - before} finding(s)" if len(fuzz.findings) > before else ""))
    level = fuzz.check_level()
    figures = (f"{fuzz.bus.count} calls in {fuzz.batches} batches ({fuzz.bursts} bursts), {fuzz.instances} "
               f"instance(s); slowest answer {1000 * fuzz.slowest[0]:.0f} ms ({shorten(fuzz.slowest[1], 80)}); "
               f"sink peak {fuzz.sink_peak:.3f}; {level}" + (f"; {fuzz.unsent} call(s) GLib would not send"
                                                            if fuzz.unsent else ""))
    return fuzz, figures


def run_cases(s, args):
    s.files = TestFiles(s.file("files"), random.Random(args.seed))
    fuzz = Fuzz(s, args.patience)
    s.fuzz = fuzz
    fuzz.start()
    results = []
    for name, calls, burst in named_cases(s.files):
        before = len(fuzz.findings)
        fuzz.run_batch(calls, burst)
        found = fuzz.findings[before:]
        results.append((name, found))
        print(f"  {'FAIL' if found else 'ok  '} {name}" + "".join(f"\n       [{f.kind}] {f.message}" for f in found),
              flush=True)
    level = fuzz.check_level()
    failed = sum(1 for _, found in results if found)
    return fuzz, (f"{len(results)} cases, {failed} failed; {fuzz.instances} instance(s); slowest answer "
                  f"{1000 * fuzz.slowest[0]:.0f} ms ({shorten(fuzz.slowest[1], 80)}); {level}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to send batches (default 60)")
    parser.add_argument("--seed", type=int, help="the random seed (default: from the clock, printed)")
    parser.add_argument("--cases", action="store_true", help="run the named cases in a fixed order instead")
    parser.add_argument("--patience", type=float, default=3.0,
                        help="seconds without an answer after which the program counts as hung (default 3)")
    parser.add_argument("--app", required=True, help="the Ardavel binary")
    parser.add_argument("--close-tool", required=True, help="the close_window tool")
    args = parser.parse_args()
    if args.seed is None:
        # The cases are a fixed list: only the random byte names of their files come from the seed.
        args.seed = 0 if args.cases else int(time.time() * 1000) % 1000000007

    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("FAIL: no session bus (run inside dbus-run-session)")
        return 1
    lacking = missing_desktop()
    if lacking:
        print(f"FAIL: {lacking}; run under scripts/with-desktop")
        return 1
    fail_on_signals()
    name = "bus-cases" if args.cases else "bus-fuzz"
    s = Scenario(types.SimpleNamespace(app=args.app, close_tool=args.close_tool, scenario=name))
    print(f"{name}: seed {args.seed}" + ("" if args.cases else f", {args.seconds:.0f} s")
          + f"; evidence in {s.work}", flush=True)
    passed = False
    fuzz = None
    try:
        fuzz, figures = (run_cases if args.cases else run_fuzz)(s, args)
        passed = not fuzz.findings
        verdict = "PASS" if passed else f"FAIL ({len(fuzz.findings)} finding(s))"
        print(f"{verdict} {name} seed {args.seed} in {time.monotonic() - STARTED:.1f} s: {figures}")
    except Failure as failure:
        print(f"FAIL {name} seed {args.seed}: the run could not go on: {failure}")
    except subprocess.TimeoutExpired as timeout:
        print(f"FAIL {name} seed {args.seed}: a helper command hung: {timeout}")
    finally:
        fuzz = fuzz or getattr(s, "fuzz", None)
        if fuzz is not None:
            if fuzz.findings:
                print(report_findings(fuzz))
            fuzz.sink.stop()
        if not passed:
            print(f"(the calls sent, the sink's recording, screenshots and each instance's log are kept in {s.work}; "
                  f"again: scripts/fuzz-bus {args.seconds:.0f} {args.seed})" if not args.cases else
                  f"(kept in {s.work})")
        s.cleanup(passed)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
