#!/usr/bin/python3
"""End-to-end scenarios: the real program under X and a sound server (PipeWire or PulseAudio), driven
the way a person uses it.

Each scenario starts its own Ardavel, clicks, types and drags with xdotool, picks files in the
native dialog, records what the sound card plays (the null sink's monitor) and reads pixels from
screenshots. Expected figures come from independent arithmetic here (numpy/scipy), never from the
program. Run under scripts/with-desktop, with Debian's python (/usr/bin/python3):

    scripts/with-desktop /usr/bin/python3 tests/e2e/e2e.py playback \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from signal import SIGKILL

import numpy as np
from scipy import signal

# The driver the scenarios, the soak and the measurements share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import app as ardavel_desktop  # noqa: E402
from harness.app import (CUTOFF_VALUE_BOX, ERROR_TITLE, FILTER_LIST, LOAD_BUTTON, PLAY_BUTTON,  # noqa: E402
                             STARTED, VOLUME_KNOB, WAVEFORM, Failure, centre, click_ok, die_with_harness,
                             find_windows, hexcolour, is_light_green, note, run, wait_for)

RATE = 44100
SPECTRUM = (31, 15, 720, 390)
METERS = {"left RMS": 780, "left peak": 805, "right peak": 830, "right RMS": 855}
METER_WIDTH = 19
METER_TOP, METER_HEIGHT = 15, 390
BAR_PITCH = SPECTRUM[2] / 99.0


class ServerLog:
    """What the private sound server of scripts/with-desktop logs from the moment this is made on:
    the underruns of the streams it plays (a block came too late) and the playback streams it
    opens on the sink. Nothing is known when the server is another one.

    PulseAudio logs every underrun of a stream. PipeWire logs two kinds, each at most once per 2 s
    with the count of those left out ("N events suppressed") before the next one it logs: a
    PulseAudio client's stream that ran dry in pipewire-pulse ("UNDERFLOW"), and a client of the
    graph whose cycle was not done in time ("client too slow!", from which the count of those left
    out is not logged at the server's level). The recorders' own (parec) are not the program's."""

    LOGS = {"pulseaudio": ("sound-server.log",), "pipewire": ("pipewire.log", "pipewire-pulse.log")}

    def __init__(self):
        home = os.environ.get("ARDAVEL_DESKTOP_HOME")
        self.kind = os.environ.get("ARDAVEL_SOUND_SERVER", "pipewire")
        self.paths = [os.path.join(home, name) for name in self.LOGS.get(self.kind, ())] if home else []
        self.offsets = {path: os.path.getsize(path) for path in self.paths if os.path.exists(path)}

    def underruns(self, count):
        """A count of underruns as told: on PipeWire one logged stands for one or more in 2 s."""
        return f"{count} underrun(s)" + (" (PipeWire logs at most one each 2 s)" if self.kind == "pipewire" and count else "")

    def _lines(self, path):
        with open(path, errors="replace") as f:
            if os.path.getsize(path) >= self.offsets[path]:
                f.seek(self.offsets[path])  # else a restarted server began a new log
            return f.read().splitlines()

    def since(self):
        """(underruns, streams opened) since this was made, or None without the server's log."""
        if not self.offsets or not all(os.path.exists(path) for path in self.offsets):
            return None
        if self.kind == "pipewire":
            return self._pipewire(*(self._lines(path) for path in self.paths))
        lines = self._lines(self.paths[0])
        # The server notes the end of an underrun once per rewind it asks for: lines less than
        # 50 ms apart are one underrun.
        underruns, last = 0, None
        for text in lines:
            if "end of underrun" in text:
                stamp = float(text[1:text.index("|")])
                if last is None or stamp - last > 0.05:
                    underruns += 1
                last = stamp
        return underruns, sum("Created input" in text for text in lines)

    @staticmethod
    def _pipewire(graph, pulse):
        underruns, left_out = 0, 0
        for text in pulse:
            words = text.split("| ", 1)[-1].split("] ", 1)[-1].split()
            if len(words) >= 3 and words[1:3] == ["events", "suppressed"]:
                left_out = int(words[0])  # counts toward the line logged next, if it is one of these
                continue
            if "UNDERFLOW" in text and not text.split("] ", 2)[-1].startswith("[parec]"):
                underruns += 1 + left_out
            left_out = 0
        # A stream opened on the sink is a node linked to it ("(node.port -> ...) (name) -> (capture)"),
        # counted once for each time a node of that id was made.
        made, opened = {}, set()
        for text in graph:
            if "client too slow!" in text and "(parec-" not in text:
                underruns += 1
            elif ") creating -> " in text:
                node = text[:text.rindex(") creating")].rsplit("-", 1)[-1]
                made[node] = made.get(node, 0) + 1
            elif "pw_context_create_link()" in text and text.endswith("-> (capture)"):
                node = text.split("] (", 1)[1].split(".", 1)[0]
                opened.add((node, made.get(node, 0)))
        return underruns, len(opened)


class Recorder:
    """Records exactly what the sound card plays: the null sink's monitor, float32 stereo."""

    def __init__(self, path):
        self.path = path
        self.server = ServerLog()
        self.server_events = None
        self.process = subprocess.Popen(["parec", "-d", "capture.monitor", "--format=float32le",
                                         f"--rate={RATE}", "--channels=2", "--latency-msec=20",
                                         "--raw", path], stderr=subprocess.DEVNULL, preexec_fn=die_with_harness)
        if not wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 5):
            self.process.kill()
            raise Failure("parec recorded nothing from capture.monitor within 5 s (is the null sink running?)")

    def stop(self):
        time.sleep(0.2)  # let the last buffered block reach the file
        self.process.terminate()
        self.process.wait(timeout=10)
        self.server_events = self.server.since()
        data = np.fromfile(self.path, dtype="<f4")
        return data[:len(data) // 2 * 2].reshape(-1, 2)

    def server_note(self, gaps):
        """Whose the gaps in this recording are, as far as the sound server can tell."""
        if self.server_events is None:
            return ""
        underruns, streams = self.server_events
        if underruns == 0 and streams == 0:
            return ("; the sound server had every block in time: the silence was in the program's blocks, "
                    "or was made after the server" if gaps else "")
        return (f"; the sound server logged {self.server.underruns(underruns)} of the program's stream and opened "
                f"{streams} new stream(s) for it")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()


# -- sound arithmetic, independent of the program ------------------------------------------------

def rbj_biquad(kind, f0, q=0.707, fs=RATE):
    """Audio EQ Cookbook (R. Bristow-Johnson) second-order sections, normalised by a0."""
    w0 = 2.0 * math.pi * f0 / fs
    cw, alpha = math.cos(w0), math.sin(w0) / (2.0 * q)
    if kind == "lowpass":
        b = [(1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0]
    elif kind == "highpass":
        b = [(1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0]
    else:
        raise ValueError(kind)
    a = [1.0 + alpha, -2.0 * cw, 1.0 - alpha]
    return np.array(b) / a[0], np.array(a) / a[0]


def filtered(samples, kind, f0, gain=1.0):
    b, a = rbj_biquad(kind, f0)
    return gain * signal.lfilter(b, a, samples, axis=0)


def error_db(recorded, expected):
    err = np.sum((recorded - expected) ** 2)
    energy = np.sum(expected ** 2)
    return 10.0 * math.log10(max(err, 1e-30) / energy)


def music(seconds, seed, octave=0):
    """A short music-like stereo signal: plucked chords with harmonics and hi-hat noise, different per side.
    Each octave up doubles every note."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    out = np.zeros((n, 2))
    scale = [220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0]
    step = int(0.25 * RATE)
    for start in range(0, n, step):
        length = min(n - start, int(0.6 * RATE))
        tt = t[:length]
        envelope = np.exp(-tt * 6.0) * np.minimum(1.0, tt / 0.004)
        for channel in range(2):
            for root in rng.choice(scale, 2, replace=False) * (1 + channel) * 2 ** octave:
                note = sum(np.sin(2 * math.pi * root * k * tt + rng.uniform(0, 6.28)) / k for k in range(1, 7))
                out[start:start + length, channel] += 0.15 * envelope * note
        hat = int(0.05 * RATE)
        hat = min(hat, n - start)
        out[start:start + hat] += 0.08 * rng.standard_normal((hat, 2)) * np.exp(-np.arange(hat) / (0.01 * RATE))[:, None]
    return 0.7 * out / np.abs(out).max()


def ramp(seconds):
    """Both channels encode the play position: 0.1 at the start rising to 0.9 at the end."""
    n = int(seconds * RATE)
    value = 0.1 + 0.8 * np.arange(n) / n
    return np.column_stack([value, value])


def positions(recording, seconds, window=441):
    """Play position (seconds into the ramp file) for each 10 ms of the recording, NaN where silent."""
    count = len(recording) // window
    values = np.median(recording[:count * window, 0].reshape(count, window), axis=1)
    pos = (values - 0.1) / 0.8 * seconds
    pos[values < 0.05] = np.nan
    return pos


def runs(pos, window_seconds=0.01, jump=0.3, longest_dropout=1.0):
    """Splits the position track into runs of continuous playback: (start index, first pos, last pos, length s).
    A short silence inside a run (a dropout of the sound server) does not end it when the position goes on."""
    result = []
    current = None
    last_index = None
    for i, p in enumerate(pos):
        if np.isnan(p):
            continue
        if current:
            gap = (i - last_index) * window_seconds
            if gap <= longest_dropout and -0.05 <= p - current[2] < gap + jump:
                current[2] = p
                current[3] = (i - current[0] + 1) * window_seconds
                last_index = i
                continue
            result.append(current)
        current = [i, p, p, window_seconds]
        last_index = i
    if current:
        result.append(current)
    # A run's first window may straddle the jump; take the first position from its second window.
    return [(i, (pos[i + 1] - window_seconds) if length > 0.02 and not np.isnan(pos[i + 1]) else first, last, length)
            for i, first, last, length in result]


def describe_runs(found):
    return ", ".join(f"{first:.2f}..{last:.2f} s" for _, first, last, _ in found) or "none"


# -- the scenarios -------------------------------------------------------------------------------

class Scenario:
    def __init__(self, args):
        self.binary = os.path.abspath(args.app)
        self.closer = os.path.abspath(args.close_tool)
        drop_tool = getattr(args, "drop_tool", None)  # the soak drops nothing
        self.dropper = os.path.abspath(drop_tool) if drop_tool else None
        self.work = tempfile.mkdtemp(prefix=f"ardavel-e2e-{args.scenario}.")
        self.apps = []
        self.recorders = []

    def file(self, name):
        return os.path.join(self.work, name)

    def app(self, env=None):
        note("test files ready; starting Ardavel")
        # The program as it is: it waits for the machine-wide instance lock rather than hiding
        # from it, and runs lifted like a sound server so that the machine's load is not heard.
        app = ardavel_desktop.App(self.binary, self.work, self.closer, env=env, lift_priority=True)
        self.apps.append(app)
        app.start()
        return app

    def record(self, name):
        recorder = Recorder(self.file(name))
        self.recorders.append(recorder)
        return recorder

    def write(self, name, samples, *sox_format, rate=RATE):
        """Writes samples through sox, e.g. write('a.wav', x, '-b', '16')."""
        raw = self.file(name + ".f32")
        np.asarray(samples, dtype="<f4").tofile(raw)
        path = self.file(name)
        run(["sox", "-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(rate), "-c", "2", raw,
             *sox_format, path], timeout=120, background=True)
        os.remove(raw)
        return path

    def encode(self, name, source, *ffmpeg_args):
        path = self.file(name)
        run(["ffmpeg", "-v", "error", "-y", "-i", source, *ffmpeg_args, path], timeout=120, background=True)
        return path

    def decode(self, path):
        """The file as ffmpeg decodes it, stereo float at 44100 Hz: the reference for what should be heard."""
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "2", "-ar", str(RATE), "-"],
                             capture_output=True, check=True, timeout=120).stdout
        data = np.frombuffer(raw, dtype="<f4").astype(float)
        return data.reshape(-1, 2)

    def cleanup(self, passed):
        for recorder in self.recorders:
            recorder.kill()
        for app in self.apps:
            app.kill()
        if passed:
            shutil.rmtree(self.work, ignore_errors=True)


def active_span(recording, threshold=1e-3):
    loud = np.nonzero(np.abs(recording).max(axis=1) > threshold)[0]
    return (int(loud[0]), int(loud[-1]) + 1) if len(loud) else None


def dropouts(recording, shortest=64):
    """Gaps of digital silence (both channels exactly 0) inside the heard part: (start, length) in samples."""
    span = active_span(recording)
    if span is None:
        return []
    silent = np.concatenate([[False], (recording[span[0]:span[1]] == 0).all(axis=1), [False]])
    edges = np.flatnonzero(np.diff(silent.astype(np.int8)))
    return [(span[0] + a, b - a) for a, b in zip(edges[::2], edges[1::2]) if b - a >= shortest]


class Heard:
    """A recording matched against the expected sound.

    When the machine is too busy the sound server inserts silence where the program's block came
    late (a dropout) and the rest arrives shifted. Each stretch between dropouts is therefore
    aligned on its own (cross-correlation); what the program computed is then compared sample by
    sample, and the dropouts are counted separately."""

    def __init__(self, recording, reference, shortest_piece=0.05):
        self.gaps = dropouts(recording)
        span = active_span(recording)
        if span is None:
            raise Failure("nothing was heard: the recording is silent")
        bounds = [span[0]] + [x for start, length in self.gaps for x in (start, start + length)] + [span[1]]
        recs, refs = [], []
        covered = np.zeros(len(reference), dtype=bool)
        for a, b in zip(bounds[::2], bounds[1::2]):
            if b - a < shortest_piece * RATE:
                continue
            piece = recording[a:b]
            corr = signal.correlate(piece.sum(axis=1), reference.sum(axis=1), mode="full", method="fft")
            lag = int(signal.correlation_lags(b - a, len(reference), mode="full")[np.argmax(corr)])
            start, end = max(0, -lag), min(len(reference), b - a - lag)
            if end <= start:
                continue
            recs.append(piece[start + lag:end + lag])
            refs.append(reference[start:end])
            covered[start:end] = True
        if not recs:
            raise Failure("no stretch of the recording lines up with the expected sound")
        self.recorded = np.concatenate(recs)
        self.expected = np.concatenate(refs)
        self.coverage = covered.mean()
        self.reference_seconds = len(reference) / RATE
        self.lost = sum(length for _, length in self.gaps) / RATE
        self.server_note = ""

    def error_db(self, gain=1.0):
        return error_db(self.recorded, gain * self.expected)

    def best_gain(self):
        return float(np.sum(self.recorded * self.expected) / np.sum(self.expected ** 2))

    def correlation(self):
        r, e = self.recorded, self.expected
        return float(np.sum(r * e) / math.sqrt(np.sum(r * r) * np.sum(e * e)))

    def dropout_note(self):
        if not self.gaps:
            return ""
        return (f"; {len(self.gaps)} dropout(s), {1000 * self.lost:.0f} ms in all "
                f"(load average {os.getloadavg()[0]:.1f}){self.server_note}")

    def check_whole(self, what, where):
        # One dropout on a busy machine is tolerated (and reported); more than a tenth of the file is not.
        if self.lost > 0.1 * self.reference_seconds:
            raise Failure(f"{what}: the sound dropped out for {1000 * self.lost:.0f} ms in {len(self.gaps)} gap(s), "
                          f"more than a tenth of the file (load average {os.getloadavg()[0]:.1f}){where}")
        if self.coverage < 0.9:
            raise Failure(f"{what}: only {100 * self.coverage:.0f}% of the file was heard{self.dropout_note()}{where}")


def check_sound(recording, reference, what, limit_db=-60.0, where="", recorder=None):
    heard = Heard(recording, reference)
    if recorder is not None:
        heard.server_note = recorder.server_note(heard.gaps)
    heard.check_whole(what, where)
    err = heard.error_db()
    if err > limit_db:
        raise Failure(f"{what}: the recording differs from the expected sound by {err:.1f} dB of error energy "
                      f"(limit {limit_db:.0f} dB){heard.dropout_note()}{where}")
    return f"error energy {err:.1f} dB{heard.dropout_note()}"


def play_to_end(app, scenario, path, seconds, name):
    """Plays a loaded file through to its end and returns the recording."""
    recorder = scenario.record(name + ".raw")
    app.press_play(name + "-playing")
    app.wait_for_button(False, seconds + 5, name + "-ended", quiet_for=seconds - 0.3)
    return recorder.stop()


def scenario_layout(s):
    """What the window test leaves out: every caption and scale label shows text at its place."""
    app = s.app()
    shot = app.screenshot("layout")
    texts = ["0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100"]
    labels = []
    for i, text in enumerate(texts):
        y = int(i * 42.0 + 7.0)
        labels.append((f"left dB label '{text}'", (16 if i == 0 else (2 if i == 9 else 7), y, 50, 30), text))
        labels.append((f"right dB label '{text}'", (764 if i == 0 else (750 if i == 9 else 755), y, 50, 30), text))
    for index, text in [(1, "30"), (11, "250"), (20, "500"), (32, "1k"), (44, "2k"), (51, "3k"), (61, "5k"),
                        (71, "8k"), (82, "12k"), (90, "16k"), (98, "20k")]:
        labels.append((f"frequency label '{text}'", (int(index * np.float32(BAR_PITCH) + 20.0), 400, 50, 30), text))
    for name, rect, text in [("caption 'Cut-off'", (140, 430, 80, 40), "Cut-off"), ("caption 'Vol'", (790, 480, 30, 30), "Vol"),
                             ("caption 'Peak'", (810, 403, 50, 30), "Peak"), ("left caption 'RMS'", (778, 400, 50, 30), "RMS"),
                             ("right caption 'RMS'", (846, 400, 50, 30), "RMS"), ("caption 'L'", (798, 418, 50, 30), "L"),
                             ("caption 'R'", (843, 418, 50, 30), "R")]:
        labels.append((name, rect, text))
    problems = []
    for name, (x, y, w, h), text in labels:
        # Left-aligned, vertically centred text after the label's 5-pixel inner border.
        width = min(w - 6, 9 * len(text) + 4)
        box = shot.region(x + 3, y + h // 2 - 8, width, 16)
        lit = int((box.min(axis=2) > 150).sum())
        if lit < 4:
            problems.append(f"{name} at ({x},{y}) shows no text ({lit} bright pixels)")
    # Before any file the waveform view shows its light grey placeholder text inside a dark grey border.
    view = shot.region(*WAVEFORM)
    grey_text = int(((view.min(axis=2) > 150) & (np.ptp(view, axis=2) < 20)).sum())
    if grey_text < 30:
        problems.append(f"the waveform view shows no placeholder text ({grey_text} light grey pixels)")
    border = hexcolour(shot.pixel(WAVEFORM[0] + 100, WAVEFORM[1]))
    if border != "555555":
        problems.append(f"the waveform view's top border at (510,440) is {border}, expected 555555")
    for name, rect in [("Load button", LOAD_BUTTON), ("filter list", FILTER_LIST), ("cut-off value box", CUTOFF_VALUE_BOX)]:
        lit = int((shot.region(*rect).min(axis=2) > 180).sum())
        if lit < 10:
            problems.append(f"the {name} shows no text ({lit} bright pixels)")
    if problems:
        raise Failure("; ".join(problems) + f" ({shot.path})")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return f"{len(labels)} labels, placeholder and border checked"


def scenario_playback(s):
    """A stereo 44100 Hz WAV played with the start-up settings: low pass 20000 Hz, Q 0.707, volume 100."""
    path = s.write("music.wav", music(3.0, 1), "-b", "16")
    reference = filtered(s.decode(path), "lowpass", 20000.0)
    app = s.app()
    app.choose_file(path)
    recording = play_to_end(app, s, path, 3.0, "playback")
    result = check_sound(recording, reference, "playing a stereo WAV with the 20000 Hz low pass at volume 100",
                         where=f" (recording {s.file('playback.raw')})", recorder=s.recorders[-1])
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return result


def scenario_filter_and_volume(s):
    """High Pass from the list, 2000 typed as cut-off, the volume knob turned down: the sound follows."""
    # Two octaves up, so that much of the sound lies above the cut-off and stays well above the
    # 16-bit sink's rounding after the high pass.
    path = s.write("music.wav", music(3.0, 2, octave=2), "-b", "16")
    decoded = s.decode(path)
    app = s.app()
    app.choose_file(path)
    app.choose_filter(1, "High Pass")
    app.type_cutoff(2000)
    # A little right of the knob's top: the knob turns to about 60% of its travel.
    kx, ky = centre(VOLUME_KNOB)
    app.click(kx + 10, ky - 18)
    app.park_pointer()
    shot = app.screenshot("controls-set")
    recording = play_to_end(app, s, path, 3.0, "filtered")
    reference = filtered(decoded, "highpass", 2000.0)
    where = f" ({shot.path}, recording {s.file('filtered.raw')})"
    heard = Heard(recording, reference)
    heard.check_whole("High Pass 2000 Hz with the volume turned down", where)
    fitted = heard.best_gain()
    volume = int(round(fitted * 100))
    if not 1 <= volume <= 90:
        raise Failure(f"after turning the volume knob down the sound plays at gain {fitted:.3f} "
                      f"(volume {volume}), expected clearly below 100{where}")
    err = heard.error_db(volume / 100.0)
    if err > -60.0:
        raise Failure(f"with High Pass at 2000 Hz and volume {volume} the recording differs from the expected sound "
                      f"by {err:.1f} dB of error energy (limit -60 dB){heard.dropout_note()}{where}")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    startup = Heard(recording, filtered(decoded, "lowpass", 20000.0)).error_db(volume / 100.0)
    return (f"volume {volume} (gain fitted {fitted:.4f}), error energy {err:.1f} dB{heard.dropout_note()}; "
            f"the start-up low pass at that volume would leave {startup:.1f} dB")


def expected_spectrum_levels(frequency, band_bin, phases=64):
    """Whole-dB levels a 2048-sample Blackman-windowed block of a full-scale sine gives at one bin, over block phases."""
    i = np.arange(2048)
    window = 0.42 - 0.5 * np.cos(2 * np.pi * i / 2047) + 0.08 * np.cos(4 * np.pi * i / 2047)
    window *= 2048 / window.sum()
    levels = set()
    for phase in np.linspace(0, 2 * np.pi, phases, endpoint=False):
        block = np.sin(2 * np.pi * frequency * i / RATE + phase)
        magnitude = np.abs(np.fft.fft(block * window))[band_bin] / 2048
        levels.add(int(np.floor(20 * np.log10(magnitude) + 0.5)))
    return sorted(levels)


def scenario_displays(s):
    """A full-scale 1 kHz sine: meters at 0 dB peak and -3.01 dB RMS, the 1000 Hz band at its computed height."""
    n = 8 * RATE
    sine = np.sin(2 * np.pi * 1000.0 * np.arange(n) / RATE)
    path = s.write("sine1k.wav", np.column_stack([sine, sine]), "-e", "floating-point", "-b", "32")
    app = s.app()
    app.choose_file(path)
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


def play_head_x(shot):
    """The play-head's column in the waveform view: orange pixels in the row above the drawn waveform."""
    row = shot.region(WAVEFORM[0] + 1, WAVEFORM[1] + 1, WAVEFORM[2] - 2, 1)[0]
    orange = [i for i, (r, g, b) in enumerate(row) if r > 80 and b < 60 and 0.3 * r < g < 0.8 * r]
    return WAVEFORM[0] + 1 + float(np.mean(orange)) if orange else None


def close_and_judge(app, problems, where):
    """Closes the program; fails with what was found, or on an unclean exit."""
    status, _ = app.close()
    if problems:
        raise Failure("; ".join(problems) + f" ({where})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")


def scenario_seek(s):
    """Dragging across the waveform moves the playback and the play-head; ending left of it goes to the start."""
    seconds = 60.0
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    app = s.app()
    app.choose_file(path)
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


def scenario_end_of_file(s):
    """At the end of the file the button turns back to 'Play' and the next Play starts from the beginning."""
    seconds = 2.5
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    app = s.app()
    app.choose_file(path)
    recorder = s.record("twice.raw")
    started = time.monotonic()
    app.press_play("first")
    ended = app.wait_for_button(False, seconds + 5, "first-ended", quiet_for=seconds - 0.3)
    took = time.monotonic() - started
    dark = int((ended.region(*PLAY_BUTTON).max(axis=2) < 80).sum())
    if dark < 10:
        raise Failure(f"the green button shows no black 'Play' text ({dark} dark pixels) ({ended.path})")
    app.press_play("second")
    app.wait_for_button(False, seconds + 5, "second-ended", quiet_for=seconds - 0.3)
    recording = recorder.stop()
    found = [r for r in runs(positions(recording, seconds)) if r[3] > 0.2]
    where = f" (recording {s.file('twice.raw')}, screenshot {ended.path})"
    if len(found) != 2:
        raise Failure(f"expected two plays of the file, heard {describe_runs(found)}{where}")
    for n, (_, first, last, _) in enumerate(found, 1):
        if abs(first) > 0.1 or abs(last - seconds) > 0.1:
            raise Failure(f"play {n} covered {first:.2f}..{last:.2f} s of the file, expected 0..{seconds} s{where}")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return f"first play ended after {took:.2f} s on screen; both plays 0..{seconds} s"


def longest_clean_stretch(recording):
    """The longest part of the heard sound between dropouts, without its first and last 0.2 s."""
    span = active_span(recording)
    if span is None:
        raise Failure("nothing was heard: the recording is silent")
    bounds = [span[0]] + [x for start, length in dropouts(recording) for x in (start, start + length)] + [span[1]]
    a, b = max(zip(bounds[::2], bounds[1::2]), key=lambda ab: ab[1] - ab[0])
    margin = int(0.2 * RATE)
    return recording[a + margin:b - margin]


def tone_and_largest_spur(samples, frequency):
    """The tone's amplitude and the largest other component relative to it (dBc), through a Kaiser
    window whose side lobes lie far below what is measured. Takes one second of samples."""
    n = len(samples)
    window = signal.windows.kaiser(n, 20.0)
    spectrum = np.abs(np.fft.rfft(samples * window))
    bin_hz = RATE / n
    tone_bin = int(round(frequency / bin_hz))
    near = slice(max(0, tone_bin - 12), tone_bin + 13)
    tone_peak = spectrum[near].max()
    others = spectrum.copy()
    others[near] = 0.0
    others[:int(20.0 / bin_hz) + 12] = 0.0  # below 20 Hz: the fade of the window's own DC lobe
    spur_bin = int(np.argmax(others))
    # One second analysed: every whole-hertz tone falls on a bin, so its amplitude is exact.
    amplitude = 2.0 * spectrum[tone_bin] / window.sum()
    return amplitude, 20.0 * math.log10(others[spur_bin] / tone_peak), spur_bin * bin_hz


def scenario_rates(s):
    """Files at 48000 and 96000 Hz on the 44100 Hz device: their tone comes out at its level, with
    no image or spur above -110 dBc."""
    seconds, amplitude = 3.0, 0.5
    cases = [(48000, 15000.0), (96000, 997.0)]
    app = s.app()
    results = []
    for rate, frequency in cases:
        t = np.arange(int(seconds * rate)) / rate
        tone = amplitude * np.sin(2 * np.pi * frequency * t)
        name = f"tone-{rate}"
        path = s.write(name + ".wav", np.column_stack([tone, tone]), "-e", "floating-point", "-b", "32", rate=rate)
        app.choose_file(path)
        recording = play_to_end(app, s, path, seconds, name)
        stretch = longest_clean_stretch(recording)
        n = RATE
        if len(stretch) < n:
            raise Failure(f"{rate} Hz file: no second without a dropout was heard "
                          f"(load average {os.getloadavg()[0]:.1f}; recording {s.file(name + '.raw')})")
        # What the chain's start-up 20000 Hz low pass does to the tone.
        b, a = rbj_biquad("lowpass", 20000.0)
        _, response = signal.freqz(b, a, worN=[frequency], fs=RATE)
        expected = amplitude * abs(response[0])
        for channel in range(2):
            level, spur_dbc, spur_hz = tone_and_largest_spur(stretch[:n, channel], frequency)
            level_db = 20.0 * math.log10(level / expected)
            where = f" ({rate} Hz file, channel {channel + 1}, recording {s.file(name + '.raw')})"
            if spur_dbc > -110.0:
                raise Failure(f"a {frequency:.0f} Hz tone came out with a spur at {spur_hz:.0f} Hz at "
                              f"{spur_dbc:.1f} dBc (limit -110 dBc){where}")
            if abs(level_db) > 0.01:
                raise Failure(f"a {frequency:.0f} Hz tone came out {level_db:+.3f} dB from its level (limit 0.01 dB){where}")
        results.append(f"{rate} Hz: largest spur {spur_dbc:.1f} dBc at {spur_hz:.0f} Hz, level {level_db:+.4f} dB")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return "; ".join(results)


def scenario_surround(s):
    """A loud 5.1 WAV folds down to stereo within full scale: a tone at -1 dBFS in each of L, R, C,
    Ls and Rs, the centre and each surround at -3 dB against left and right (a surround on its
    own side), the LFE left out, everything scaled by 1 / (1 + 2 * 0.7071) so that full scale in
    every channel stays within full scale."""
    seconds, rate = 3.0, RATE
    t = np.arange(int(seconds * rate)) / rate
    level = 10.0 ** (-1.0 / 20.0)
    front_left = level * np.sin(2 * np.pi * 441.0 * t)
    front_right = level * np.sin(2 * np.pi * 661.0 * t)
    centre = level * np.sin(2 * np.pi * 997.0 * t)
    left_surround = level * np.sin(2 * np.pi * 1499.0 * t)
    right_surround = level * np.sin(2 * np.pi * 2203.0 * t)
    lfe = level * np.sin(2 * np.pi * 60.0 * t)
    # FL FR FC LFE BL BR, the order of the channel mask (0x3F) ffmpeg writes for "5.1".
    raw = s.file("surround.f32")
    np.column_stack([front_left, front_right, centre, lfe, left_surround, right_surround]).astype("<f4").tofile(raw)
    path = s.file("surround.wav")
    run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(rate), "-ch_layout", "5.1", "-i", raw,
         "-c:a", "pcm_f32le", path], timeout=120, background=True)
    half = math.sqrt(0.5)
    scale = 1.0 + 2.0 * half
    reference = filtered(np.column_stack([front_left + half * (centre + left_surround),
                                          front_right + half * (centre + right_surround)]) / scale,
                         "lowpass", 20000.0)
    app = s.app()
    app.choose_file(path)
    recording = play_to_end(app, s, path, seconds, "surround")
    where = f" (recording {s.file('surround.raw')})"
    result = check_sound(recording, reference, "playing a loud 5.1 WAV folded down to stereo", limit_db=-60.0, where=where)
    peak = float(np.max(np.abs(recording)))
    if peak > 1.0:
        raise Failure(f"a 5.1 WAV with every channel within full scale reached {peak:.3f} "
                      f"({20 * math.log10(peak):+.1f} dBFS) at the device{where}")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return f"{result}, peak {peak:.3f} (expected at most {float(np.max(np.abs(reference))):.3f})"


def scenario_formats(s):
    """MP3, AIFF, FLAC and Ogg play; a broken file shows the error box and stops what played; the next file plays."""
    seconds = 2.5
    source = s.write("source.wav", music(seconds, 3), "-b", "16")
    files = [("MP3", s.encode("music.mp3", source, "-c:a", "libmp3lame", "-b:a", "192k")),
             ("AIFF", s.write("music.aiff", music(seconds, 4), "-b", "16")),
             ("FLAC", s.write("music.flac", music(seconds, 5), "-b", "16")),
             ("Ogg", s.encode("music.ogg", source, "-c:a", "libvorbis", "-q:a", "6"))]
    long_file = s.write("long.flac", music(10.0, 6), "-b", "16")
    notes = s.file("notes.wav")
    with open(notes, "w") as f:
        f.write("These are meeting notes, not audio.\n" * 40)
    noise = s.file("noise.mp3")
    np.random.default_rng(7).integers(0, 256, 60000, dtype=np.uint8).tofile(noise)
    app = s.app()
    results = []
    for name, path in files:
        app.choose_file(path)
        recording = play_to_end(app, s, path, seconds, name.lower())
        where = f" (recording {s.file(name.lower() + '.raw')})"
        heard = Heard(recording, filtered(s.decode(path), "lowpass", 20000.0))
        heard.check_whole(f"{name}", where)
        corr = heard.correlation()
        if corr < 0.99:
            raise Failure(f"{name}: the recording matches the file decoded by ffmpeg with correlation {corr:.4f} "
                          f"(need 0.99){heard.dropout_note()}{where}")
        err = heard.error_db()
        if name in ("AIFF", "FLAC") and err > -60.0:
            raise Failure(f"{name}: a lossless file plays {err:.1f} dB of error energy away from its ffmpeg "
                          f"decoding (limit -60 dB){heard.dropout_note()}{where}")
        results.append(f"{name} correlation {corr:.4f}, error {err:.1f} dB{heard.dropout_note()}")
    for broken in [notes, noise]:
        app.choose_file(long_file)
        recorder = s.record(os.path.basename(broken) + ".raw")
        app.press_play("before-" + os.path.basename(broken))
        time.sleep(1.0)
        app.choose_file(broken)
        boxes = wait_for(lambda: find_windows(f"^{ERROR_TITLE}$"), 5, 0.1)
        shot = app.screenshot("error-box")
        if not boxes:
            raise Failure(f"choosing {os.path.basename(broken)} showed no '{ERROR_TITLE}' box within 5 s ({shot.path})")
        time.sleep(1.0)
        recording = recorder.stop()
        tail = recording[-int(0.6 * RATE):]
        head = recording[:int(0.8 * RATE)]
        if np.abs(head).max() < 0.05:
            raise Failure(f"the long file was not heard before choosing {os.path.basename(broken)} "
                          f"(recording {recorder.path})")
        if np.abs(tail).max() > 1e-3:
            raise Failure(f"playback went on after choosing the broken {os.path.basename(broken)}: "
                          f"peak {np.abs(tail).max():.3f} a second after the error box ({shot.path}, recording {recorder.path})")
        if not is_light_green(app.button_look(shot)):
            raise Failure(f"the button is {hexcolour(app.button_look(shot))} with the error box open, "
                          f"expected light green 'Play' ({shot.path})")
        click_ok(boxes[0])
        if not wait_for(lambda: not find_windows(f"^{ERROR_TITLE}$"), 5, 0.1):
            raise Failure(f"the error box did not close on OK ({app.screenshot('box-stuck').path})")
        app.focus()
        # Play does nothing while no file is loaded.
        app.click(*centre(PLAY_BUTTON))
        app.park_pointer()
        time.sleep(0.5)
        shot = app.screenshot("play-after-failure")
        if not is_light_green(app.button_look(shot)):
            raise Failure(f"Play after a failed load turned the button {hexcolour(app.button_look(shot))} ({shot.path})")
    name, path = files[2]
    app.choose_file(path)
    recording = play_to_end(app, s, path, seconds, "after-broken")
    heard = Heard(recording, filtered(s.decode(path), "lowpass", 20000.0))
    where = f" (recording {s.file('after-broken.raw')})"
    heard.check_whole("the next good file after a broken one", where)
    if heard.correlation() < 0.99:
        raise Failure(f"the next good file after a broken one matches its ffmpeg decoding with correlation "
                      f"{heard.correlation():.4f} (need 0.99){heard.dropout_note()}{where}")
    results.append(f"after the broken files {name} {heard.correlation():.4f}{heard.dropout_note()}")
    status, _ = app.close()
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return "; ".join(results)


def drop_on_window(s, app, path):
    """Drops a file in the middle of the window through the X drag-and-drop protocol."""
    if s.dropper is None:
        raise Failure("this scenario needs --drop-tool")
    x, y = ardavel_desktop.WINDOW_SIZE[0] // 2, ardavel_desktop.WINDOW_SIZE[1] // 3
    result = subprocess.run([s.dropper, str(app.wid), str(x), str(y), path], capture_output=True, text=True, timeout=20)
    if result.returncode != 0:
        raise Failure(f"dropping {os.path.basename(path)} on the window did not finish: {result.stdout.strip()}")
    note(f"dropped {os.path.basename(path)}: {result.stdout.strip()}")


def scenario_keys_and_drop(s):
    """The keyboard: Ctrl+O opens the file dialog, Space plays and stops, Right and Left move the
    play position by 5 s, Home to the start. A file dropped on the window loads as a chosen one,
    a dropped file that is not audio changes nothing, and a dropped file that cannot be read
    shows the error box."""
    seconds, dropped_seconds = 60.0, 20.0
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    dropped = s.write("dropped ramp.flac", ramp(dropped_seconds))
    notes = s.file("notes.txt")
    with open(notes, "w") as f:
        f.write("not audio\n")
    broken = s.file("broken.wav")
    with open(broken, "wb") as f:
        f.write(b"RIFF" + os.urandom(4000))

    app = s.app()
    app.choose_file(path, by_key=True)
    recorder = s.record("keys.raw")
    app.focus()
    app.key("space")
    app.park_pointer()
    app.wait_for_button(True, 5, "space-plays")
    time.sleep(1.5)
    app.key("Right")
    time.sleep(1.5)
    app.key("Left")
    time.sleep(1.0)
    app.key("Home")
    homed = time.monotonic()
    time.sleep(0.3)
    shot = app.screenshot("after-home")
    head = play_head_x(shot)
    expected_head = WAVEFORM[0] + WAVEFORM[2] * (app.last_shot_time - homed) / seconds
    time.sleep(0.7)
    app.key("space")
    app.wait_for_button(False, 5, "space-stops")
    # A window or two of the stop's tail is no stretch of playback.
    found = [r for r in runs(positions(recorder.stop(), seconds)) if r[3] >= 0.1]

    problems = []
    if len(found) != 4:
        problems.append(f"Space, Right, Left and Home should give four stretches of playback, "
                        f"but the recording plays {describe_runs(found)}")
    else:
        (_, a0, a1, _), (_, b0, b1, _), (_, c0, c1, _), (_, d0, _, _) = found
        for what, start, expected in [("the first", a0, 0.0), ("after Right", b0, a1 + 5.0),
                                      ("after Left", c0, b1 - 5.0), ("after Home", d0, 0.0)]:
            if abs(start - expected) > 0.35:
                problems.append(f"playback {what} starts at {start:.2f} s, expected {expected:.2f} s "
                                f"(the recording plays {describe_runs(found)})")
    if head is None or abs(head - expected_head) > 4:
        problems.append(f"play-head at x={head if head is None else round(head, 1)} after Home, "
                        f"expected {expected_head:.1f} ({shot.path})")

    # A dropped file loads: Space then plays it (the 20 s ramp, from its start).
    drop_on_window(s, app, dropped)
    time.sleep(1.0)
    recorder = s.record("dropped.raw")
    app.focus()
    app.key("space")
    app.wait_for_button(True, 5, "dropped-plays")
    time.sleep(1.5)
    app.key("space")
    app.wait_for_button(False, 5, "dropped-stops")
    dropped_runs = runs(positions(recorder.stop(), dropped_seconds))
    if not dropped_runs or abs(dropped_runs[0][1]) > 0.3 or dropped_runs[0][2] - dropped_runs[0][1] < 0.8:
        problems.append(f"the dropped 20 s file should play from its start, but the recording plays "
                        f"{describe_runs(dropped_runs)}")

    # A file that is not audio is ignored: no box, and the dropped file is still the one loaded.
    drop_on_window(s, app, notes)
    time.sleep(1.0)
    if find_windows(f"^{ERROR_TITLE}$"):
        problems.append("dropping a text file showed the error box")

    # One that cannot be read gets the error box, as in the dialog.
    drop_on_window(s, app, broken)
    boxes = wait_for(lambda: find_windows(f"^{ERROR_TITLE}$"), 5, 0.1)
    if not boxes:
        problems.append(f"dropping {os.path.basename(broken)} showed no '{ERROR_TITLE}' box "
                        f"({app.screenshot('no-box').path})")
    else:
        click_ok(boxes[0])
        if not wait_for(lambda: not find_windows(f"^{ERROR_TITLE}$"), 5, 0.1):
            problems.append("the error box stayed open after OK")

    close_and_judge(app, problems, f"recordings in {s.work}")
    return (f"keys: runs {describe_runs(found)}, play-head {head:.1f} after Home (expected {expected_head:.1f}); "
            f"dropped file plays {describe_runs(dropped_runs)}; text file ignored; unreadable file boxed")


def scenario_close_while_playing(s):
    """Closing the window during playback ends the program cleanly within a few seconds."""
    path = s.write("music.wav", music(20.0, 8), "-b", "16")
    app = s.app()
    app.choose_file(path)
    recorder = s.record("close.raw")
    app.press_play()
    time.sleep(1.0)
    status, took = app.close(timeout=5.0)
    recording = recorder.stop()
    if np.abs(recording).max() < 0.05:
        raise Failure(f"nothing was heard before the close (recording {recorder.path})")
    if status != 0:
        raise Failure(f"exit status {status} after closing while playing (log {app.log_path})")
    log = app.log_text()
    if "Leaked objects" in log:
        raise Failure(f"leak report on exit: {app.log_tail(12)} (log {app.log_path})")
    return f"ended with status 0 after {took:.2f} s"


def server_headroom(pid, samples=5):
    """How much of the program's sound the sound server holds queued ahead of what is heard
    (seconds, the median of a few looks), or None when the server has no stream of the program's.
    The program's stream runs dry, and a gap is heard, when the threads between the program and
    the server stall for longer than this. PulseAudio tells what a stream holds ("Buffer Latency");
    PipeWire's PulseAudio server tells 0 there, so PipeWire's own nodes are read instead
    (`pipewire_headroom`)."""
    found = []
    for _ in range(samples):
        if "on PipeWire" in run(["pactl", "info"]):
            found.append(pipewire_headroom(pid))
        else:
            text = run(["pactl", "list", "sink-inputs"], timeout=10)
            for block in text.split("Sink Input #")[1:]:
                if f'application.process.id = "{pid}"' in block and "Buffer Latency:" in block:
                    found.append(int(block.split("Buffer Latency:")[1].split()[0]) / 1e6)
        time.sleep(0.1)
    found = [held for held in found if held is not None]
    return float(np.median(found)) if found else None


def pipewire_headroom(pid):
    """What PipeWire keeps of a process's playback stream, in seconds (None without one): of a
    PulseAudio client's, the target length that pipewire-pulse asks the client to keep filled
    (pulse.attr.tlength, bytes, on its node); of a client of the graph's own, the quantum the
    client asked for (node.latency), which is all it has ready ahead of the next cycle."""
    objects = json.loads(run(["pw-dump"]))
    props = {o["id"]: o["info"]["props"] for o in objects if o.get("info") and "props" in o["info"]}
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
               and str(props[o["id"]].get("application.process.id")) == str(pid)}
    for o in objects:
        node = props.get(o["id"], {})
        if (o.get("type") == "PipeWire:Interface:Node" and node.get("media.class") == "Stream/Output/Audio"
                and (node.get("client.id") in clients or str(node.get("application.process.id")) == str(pid))):
            formats = [f for f in o["info"].get("params", {}).get("Format", []) if "channels" in f]
            if "pulse.attr.tlength" in node and formats:
                # The client's own format: S16LE, S24_32LE (in 32 bits), F32LE ...
                name = formats[0]["format"]
                bits = 32 if "_32" in name else int("".join(c for c in name if c.isdigit())[:2])
                frame_bytes = bits // 8 * formats[0]["channels"]
                return node["pulse.attr.tlength"] / (frame_bytes * formats[0]["rate"])
            frames, rate = (int(part) for part in node.get("node.latency", "0/1").split("/"))
            return frames / rate
    return None


def renders_in_the_graph(pid):
    """Whether the process plays through a stream of PipeWire's own (not pipewire-pulse's): its
    blocks are then made in the graph's real-time cycle, with no thread between it and the sink
    that a busy machine could hold back, and a cycle's quantum is all it needs ready ahead."""
    if "on PipeWire" not in run(["pactl", "info"]):
        return False
    objects = json.loads(run(["pw-dump"]))
    props = {o["id"]: o["info"]["props"] for o in objects if o.get("info") and "props" in o["info"]}
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
               and str(props[o["id"]].get("application.process.id")) == str(pid)}
    return any(o.get("type") == "PipeWire:Interface:Node" and props.get(o["id"], {}).get("client.id") in clients
               and props[o["id"]].get("media.class") == "Stream/Output/Audio" and "pulse.attr.tlength" not in props[o["id"]]
               for o in objects)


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


# -- timing: what is shown and heard, against the moment it reaches the sound server -------------

# What the displays, Stop, Play and a seek keep to, in milliseconds, against the time the sound
# reaches the sound server's sink (its monitor, stamped as it arrives).
TIMING_RUNS = 5                 # runs of each kind, every one of which must pass
TIMING_DISPLAY_MS = 40.0        # meter and spectrum light within this of the tone being heard, either way
TIMING_STOP_MS = 40.0           # silent within this after the Stop click
TIMING_PLAY_MS = 50.0           # heard within this after the Play click (190-229 ms measured before the drops)
TIMING_SEEK_MS = 40.0           # the play-head moves within this of the sound's jump, either way
TIMING_POLL_S = 0.002           # the screen is read this often
TIMING_POLL_DOUBT_MS = 10.0     # a reading whose look-to-look span is wider than twice this is taken again
HEARD_LEVEL = 1e-3              # -60 dBFS: above it a sample is heard, below it Stop is silent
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


def first_heard(monitor, mark):
    """The first frame from `mark` on that is heard, or None."""
    loud = np.flatnonzero(np.abs(monitor.samples(mark)).max(axis=1) > HEARD_LEVEL)
    return mark + int(loud[0]) if len(loud) else None


def last_heard(monitor, mark):
    loud = np.flatnonzero(np.abs(monitor.samples(mark)).max(axis=1) > HEARD_LEVEL)
    return mark + int(loud[-1]) if len(loud) else None


def ms(seconds):
    return None if seconds is None else 1000.0 * seconds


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
        self.poller = ardavel_desktop.ScreenPoller({"meter": self.screen_rect(METER_PROBE),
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
        return not any(is_lit(ardavel_desktop.root_area(*app.screen(r[0], r[1]), r[2], r[3]))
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
        clicked = ardavel_desktop.fake_click(*button)
        time.sleep(0.5)
        if not app.is_playing():
            raise Failure(f"a click on Play did not start playback ({app.screenshot('not-playing').path})")
        time.sleep(play_for - 0.5)
        stopped = ardavel_desktop.fake_pointer(button=1, press=True)
        ardavel_desktop.fake_pointer(button=1, press=False)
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
    ardavel_desktop.fake_pointer(*app.screen(wx + target - 2, mid))
    time.sleep(0.05)
    ardavel_desktop.fake_pointer(button=1, press=True)
    time.sleep(0.15)
    mark = monitor.frames()
    poller = ardavel_desktop.ScreenPoller({"head": (*app.screen(PLAY_HEAD_ROW[0], PLAY_HEAD_ROW[1]),
                                                    *PLAY_HEAD_ROW[2:])}, head_column, TIMING_POLL_S)
    try:
        time.sleep(0.05)
        dragged = ardavel_desktop.fake_pointer(*app.screen(wx + target, mid))
        time.sleep(0.8)
    finally:
        poller.stop()
        ardavel_desktop.fake_pointer(button=1, press=False)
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
    monitor = ardavel_desktop.TimedMonitor(rate=RATE, latency_ms=5)
    try:
        app.choose_file(late_tone)
        app.park_pointer()
        shown, shown_retaken = measured_runs(lambda: timed_play_stop(app, monitor, 3.0, silent), "tone after silence")
        app.choose_file(loud)
        started, started_retaken = measured_runs(lambda: timed_play_stop(app, monitor, 0.8, 0.0), "tone from the start")
        app.choose_file(ramp_file)
        ardavel_desktop.fake_click(*app.screen(*centre(PLAY_BUTTON)))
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


def play_click_to_sound(app):
    """Clicks Play with a recording of the sink's monitor running from before the click: how long
    after the click the sound was first heard (seconds), or None if nothing was within a second."""
    monitor = ardavel_desktop.TimedMonitor(rate=RATE, latency_ms=5)
    try:
        time.sleep(0.5)
        mark = monitor.frames()
        clicked = ardavel_desktop.fake_click(*app.screen(*centre(PLAY_BUTTON)))
        time.sleep(1.0)
        first = first_heard(monitor, mark)
        return None if first is None else monitor.time_of(first)[0] - clicked
    finally:
        monitor.stop()


def sink_state(name="capture"):
    """The state pactl gives the sink: RUNNING, IDLE or SUSPENDED (None when there is no such sink)."""
    for line in run(["pactl", "list", "short", "sinks"]).splitlines():
        fields = line.split("\t")
        if len(fields) >= 5 and fields[1] == name:
            return fields[4]
    return None


def server_suspends_idle_sinks():
    """Whether the sound server suspends a sink that nothing plays to, as a desktop's does: PipeWire's
    session manager always does (after 1 s on the private one); PulseAudio only with
    module-suspend-on-idle (ARDAVEL_SUSPEND_IDLE=1 loads it on the private one)."""
    if "on PipeWire" in run(["pactl", "info"]):
        return True
    return any(line.split("\t")[1:2] == ["module-suspend-on-idle"]
               for line in run(["pactl", "list", "short", "modules"]).splitlines())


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


def over_full_scale(s, name, peak, seconds):
    """A float WAV peaking at `peak`: two tones a side, swelling from a twentieth of the peak to the
    peak over the first half and held there. Written by ffmpeg, which keeps float samples as they
    are (sox clips them to full scale)."""
    t = np.arange(int(seconds * RATE)) / RATE
    swell = np.minimum(1.0, 0.05 + 0.95 * t / (0.5 * seconds))
    tones = np.column_stack([0.6 * np.sin(2 * np.pi * 441.0 * t) + 0.4 * np.sin(2 * np.pi * 1003.0 * t),
                             0.6 * np.sin(2 * np.pi * 661.0 * t + 1.0) + 0.4 * np.sin(2 * np.pi * 1499.0 * t)])
    samples = peak * swell[:, None] * tones / np.abs(tones).max()
    raw = s.file(name + ".f32")
    samples.astype("<f4").tofile(raw)
    path = s.file(name + ".wav")
    run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", raw,
         "-c:a", "pcm_f32le", path], timeout=120, background=True)
    os.remove(raw)
    return path


def meter_level_db(top):
    """The level a meter's bar top at panel row `top` stands for (the bar spans -100 to +3 dB)."""
    bar = METER_TOP + METER_HEIGHT - (METER_TOP + METER_HEIGHT if top is None else top)
    return bar * 103.0 / METER_HEIGHT - 100.0


def scenario_over_full_scale(s):
    """Float WAVs peaking at 8.0 (+18.1 dBFS) and at 500 (+54 dBFS), one chosen in the dialog, one
    dropped: the sink receives each clipped to full scale, as a device would play it, while the
    meters show the file's level over 0 dB."""
    seconds = 4.0
    cases = [(8.0, "peak-8", False), (500.0, "peak-500", True)]
    files = [(peak, name, dropped, over_full_scale(s, name, peak, seconds)) for peak, name, dropped in cases]
    app = s.app()
    problems, results = [], []
    for peak, name, dropped, path in files:
        decoded = s.decode(path)
        if abs(np.abs(decoded).max() - peak) > 1e-3 * peak:
            raise Failure(f"the test file {path} decodes with peak {np.abs(decoded).max():.4f}, not {peak}")
        if dropped:
            drop_on_window(s, app, path)
            time.sleep(1.0)
        else:
            app.choose_file(path)
        recorder = s.record(name + ".raw")
        app.press_play(name + "-playing")
        # In the second half the file is held at its peak: every meter is over +3 dB, full height.
        time.sleep(0.6 * seconds)
        full = METER_TOP
        tops = {}
        deadline = time.monotonic() + 0.3 * seconds
        while True:
            shot = app.screenshot(name + "-meters")
            tops = {meter: shot.top_of_bar(x + METER_WIDTH // 2, METER_TOP, METER_TOP + METER_HEIGHT)
                    for meter, x in METERS.items()}
            if all(top is not None and top <= full + 1 for top in tops.values()) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for meter, top in tops.items():
            if top is None or top > full + 1:
                problems.append(f"playing the file peaking at {peak:g} ({20 * math.log10(peak):+.1f} dBFS), the {meter} "
                                f"meter's bar top is at y={top} ({meter_level_db(top):+.1f} dB), not full height at "
                                f"y={full} (+3 dB or more) ({shot.path})")
        app.wait_for_button(False, seconds + 5, name + "-ended")
        recording = recorder.stop()
        where = f" (recording {recorder.path})"
        loudest = float(np.max(np.abs(recording))) if np.isfinite(recording).all() else math.inf
        if not loudest <= 1.0:
            problems.append(f"the file peaking at {peak:g} reached the sink at {loudest:.4g} "
                            f"({20 * math.log10(loudest):+.1f} dBFS), over full scale{where}")
        # The chain's start-up 20000 Hz low pass, then the clip a device would make.
        reference = np.clip(filtered(decoded, "lowpass", 20000.0), -1.0, 1.0)
        heard = Heard(recording, reference)
        heard.server_note = recorder.server_note(heard.gaps)
        heard.check_whole(f"the file peaking at {peak:g}", where)
        err = heard.error_db()
        if err > -60.0:
            problems.append(f"the file peaking at {peak:g} was heard {err:.1f} dB of error energy away from the file "
                            f"clipped to full scale (limit -60 dB){heard.dropout_note()}{where}")
        clipped = float(np.mean(np.abs(reference) >= 1.0))
        results.append(f"{peak:g}: sink peak {loudest:.6f}, error against the clipped file {err:.1f} dB "
                       f"({100 * clipped:.1f}% of samples clipped){heard.dropout_note()}, meter tops at y="
                       + ", ".join(str(top) for top in tops.values()))
    close_and_judge(app, problems, f"files in {s.work}")
    return "; ".join(results)


def window_property(wid, name):
    """An X property of a window as xprop prints it, after its name: '' when it is not set."""
    return run(["xprop", "-notype", "-id", wid, name], check=False).partition("=")[2].strip()


def wm_state(wid):
    """The ICCCM state the window manager gives the window: Normal, Iconic or Withdrawn."""
    for entry in run(["xprop", "-id", wid, "WM_STATE"], check=False).splitlines():
        if "window state:" in entry:
            return entry.split(":", 1)[1].strip()
    return "Withdrawn"


def panel_edges_off(app):
    """The panel's outermost rows and columns where they differ from its background, which is all
    that lies there: (edge, pixels that are not the background). A window smaller than the panel
    shows the frame or the desktop there."""
    w, h = ardavel_desktop.WINDOW_SIZE
    found = []
    for edge, (x, y, ew, eh) in [("top row", (0, 0, w, 1)), ("bottom row", (0, h - 1, w, 1)),
                                 ("left column", (0, 0, 1, h)), ("right column", (w - 1, 0, 1, h))]:
        pixels = ardavel_desktop.root_area(*app.screen(x, y), ew, eh)
        background = np.array(ardavel_desktop.PANEL_BACKGROUND)
        off = eh * ew if pixels is None else int((pixels.reshape(-1, 3) != background).any(axis=1).sum())
        if off:
            found.append((edge, off))
    return found


def panel_probe_shown(app):
    return ardavel_desktop.root_pixel(*app.screen(*ardavel_desktop.PANEL_PROBE)) == ardavel_desktop.PANEL_BACKGROUND


def scenario_window_manager(s):
    """Under a window manager that reparents and decorates, as every desktop's does (openbox, from
    scripts/with-desktop with ARDAVEL_WM=openbox): the whole panel inside the frame, no resize
    offered or taken, minimise and restore, the keyboard back after a restore, Alt+F4 closing."""
    if "window id" not in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False):
        raise Failure("no window manager runs on this display: run under scripts/with-desktop with ARDAVEL_WM=openbox")
    app = s.app()  # fails unless the window itself (xwininfo) is 900x560
    problems = []
    extents = [int(v) for v in window_property(app.wid, "_NET_FRAME_EXTENTS").split(",") if v.strip()]
    if len(extents) != 4 or extents[2] <= 0:
        raise Failure(f"the window manager gives the window no title bar (_NET_FRAME_EXTENTS {extents})")
    x, y, w, h = ardavel_desktop.window_geometry(app.wid)
    note(f"the window is {w}x{h} at {x},{y} in a frame of left, right, top, bottom {extents}")
    edges = panel_edges_off(app)
    if edges:
        problems.append("the panel does not reach the window's edges: " +
                        ", ".join(f"{n} pixels of its {edge}" for edge, n in edges) + " are not its background")

    # Not resizable: the manager offers no resize or maximise, and its resize gesture
    # (Alt and the right button dragged, Debian's openbox) leaves the window as it is.
    actions = window_property(app.wid, "_NET_WM_ALLOWED_ACTIONS")
    offered = [a for a in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT")
               if a in actions]
    if offered:
        problems.append(f"the window manager offers {', '.join(offered)}")
    grip = app.screen(w - 20, h - 20)
    ardavel_desktop.xdotool("mousemove", *grip, "keydown", "alt", "mousedown", "3")
    for step in range(1, 6):
        ardavel_desktop.xdotool("mousemove", grip[0] - 30 * step, grip[1] - 20 * step, "sleep", "0.05")
    ardavel_desktop.xdotool("mouseup", "3", "keyup", "alt")
    app.park_pointer()
    time.sleep(0.5)
    if ardavel_desktop.window_geometry(app.wid)[2:] != (w, h):
        problems.append(f"an Alt+right-button drag resized the window to "
                        f"{'x'.join(map(str, ardavel_desktop.window_geometry(app.wid)[2:]))}")

    ardavel_desktop.xdotool("windowminimize", "--sync", app.wid)
    if not wait_for(lambda: wm_state(app.wid) == "Iconic", 5):
        problems.append(f"minimised, the window's WM_STATE is {wm_state(app.wid)}, not Iconic")
    elif panel_probe_shown(app):
        problems.append("minimised, the panel is still on the screen")
    ardavel_desktop.xdotool("windowmap", "--sync", app.wid)
    if not wait_for(lambda: wm_state(app.wid) == "Normal", 5):
        raise Failure(f"restored, the window's WM_STATE is {wm_state(app.wid)}, not Normal")
    restored = ardavel_desktop.window_geometry(app.wid)
    if restored[2:] != (w, h):
        problems.append(f"restored, the window is {restored[2]}x{restored[3]}")
    app.origin = restored[:2]
    if not wait_for(lambda: not panel_edges_off(app) and panel_probe_shown(app), 5):
        shot = app.screenshot("restored")
        problems.append(f"restored, the panel was not painted again within 5 s ({shot.path})")

    # The keyboard is the window's again, as the manager gave it back: Ctrl+O opens the dialog.
    app.key("ctrl+o")
    dialogs = wait_for(lambda: find_windows(f"^{ardavel_desktop.CHOOSER_TITLE}$"), 30, 0.1)
    if not dialogs:
        active = run(["xdotool", "getactivewindow"], check=False).strip()
        problems.append(f"after the restore Ctrl+O opened no file dialog (active window {active}, Ardavel's {app.wid})")
    else:
        app.cancel_dialog(dialogs[0])

    # Alt+F4: the manager closes the active window, as a user's click made it.
    ardavel_desktop.xdotool("windowactivate", "--sync", app.wid)
    app.key("alt+F4")
    try:
        status = app.process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        raise Failure("; ".join(problems + [f"Ardavel was still running 5 s after Alt+F4 (log {app.log_path})"]))
    if status != 0:
        problems.append(f"exit status {status} after Alt+F4")
    if "Leaked objects" in app.log_text():
        problems.append(f"a leak report after Alt+F4 (log {app.log_path})")
    if problems:
        raise Failure("; ".join(problems))
    return (f"{w}x{h} inside a frame of {extents}, no resize, minimised and restored, Ctrl+O after the restore, "
            f"Alt+F4 closed it with status 0")


class ScaledApp(ardavel_desktop.App):
    """The program on a 2x screen: its window is twice the panel in physical pixels, and a panel
    point is at the window's origin plus twice its logical coordinates."""

    SCALE = 2

    def _settle(self):
        size = tuple(self.SCALE * n for n in ardavel_desktop.WINDOW_SIZE)
        wait_for(lambda: ardavel_desktop.window_geometry(self.wid)[2:] == size, 10, 0.1)
        x, y, w, h = ardavel_desktop.window_geometry(self.wid)
        if (w, h) != size:
            raise Failure(f"on a {self.SCALE}x screen the window is {w}x{h}, expected {size[0]}x{size[1]}")
        self.origin = (x, y)
        self.park_pointer()
        probe = self.screen(*ardavel_desktop.PANEL_PROBE)
        if not wait_for(lambda: ardavel_desktop.root_pixel(*probe) == ardavel_desktop.PANEL_BACKGROUND, 15, 0.05):
            raise Failure(f"the panel background never appeared at {probe} within 15 s")
        self.focus()
        note(f"Ardavel runs, window {self.wid} {w}x{h} at {x},{y}")

    def screen(self, x, y):
        return self.origin[0] + self.SCALE * x, self.origin[1] + self.SCALE * y

    def area(self, x, y, w, h):
        """A panel rectangle's physical pixels."""
        return ardavel_desktop.root_area(*self.screen(x, y), self.SCALE * w, self.SCALE * h)


def edges_inside_pixel_pairs(pixels, step=60):
    """Strong horizontal steps in brightness: (those between the two columns of one logical
    pixel, all). A 1x drawing enlarged has none of the first kind; text drawn at 2x has many."""
    grey = pixels.astype(int).sum(axis=2) / 3
    steps = np.abs(np.diff(grey, axis=1)) > step
    return int(steps[:, 0::2].sum()), int(steps.sum())


def scenario_scale2(s):
    """On a 2x screen: the window is 1800 x 1120, its captions are drawn at 2x, a click on Play at
    2x coordinates plays, and a drag on the waveform to logical x plays from there."""
    seconds = 60.0
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    note("starting Ardavel on a 2x screen")
    app = ScaledApp(s.binary, s.work, s.closer, lift_priority=True)
    s.apps.append(app)
    app.start()
    problems = []
    for name, rect in [("caption 'Cut-off'", (140, 440, 60, 20)), ("caption 'Vol'", (790, 485, 30, 20)),
                       ("the Load button", LOAD_BUTTON)]:
        inside, edges = edges_inside_pixel_pairs(app.area(*rect))
        note(f"{name}: {edges} edges, {inside} inside a logical pixel")
        if edges < 20 or inside < edges // 5:
            problems.append(f"{name} is not drawn at 2x: {inside} of {edges} edges inside a logical pixel")
    app.choose_file(path)
    recorder = s.record("scale2.raw")
    app.click(*centre(PLAY_BUTTON))
    app.park_pointer()
    if not wait_for(app.is_playing, 5, 0.05):
        problems.append(f"a click on Play at {app.screen(*centre(PLAY_BUTTON))} did not play "
                        f"(the button is {hexcolour(app.button_look())})")
    time.sleep(1.5)
    wx, wy, ww, wh = WAVEFORM
    mid = wy + wh // 2
    target = 250
    app.drag([(wx + 60, mid), (wx + 120, mid), (wx + 180, mid), (wx + target, mid)])
    app.park_pointer()
    time.sleep(1.5)
    found = runs(positions(recorder.stop(), seconds))
    jump_to = target / ww * seconds
    if not [r for r in found if abs(r[1] - jump_to) < 0.3 and r[3] > 0.6]:
        problems.append(f"the drag to logical x={wx + target} should continue playback from {jump_to:.2f} s, "
                        f"but the recording plays {describe_runs(found)}")
    close_and_judge(app, problems, f"recording {s.file('scale2.raw')}")
    return f"window 1800x1120, runs {describe_runs(found)}"


SCENARIOS = {
    "keys-and-drop": scenario_keys_and_drop,
    "layout": scenario_layout,
    "playback": scenario_playback,
    "filter-volume": scenario_filter_and_volume,
    "displays": scenario_displays,
    "seek": scenario_seek,
    "end-of-file": scenario_end_of_file,
    "formats": scenario_formats,
    "rates": scenario_rates,
    "surround": scenario_surround,
    "close-while-playing": scenario_close_while_playing,
    "no-gaps": scenario_no_gaps,
    "no-gaps-under-load": scenario_no_gaps_under_load,
    "timing": scenario_timing,
    "sink-sleeps": scenario_sink_sleeps,
    "over-full-scale": scenario_over_full_scale,
    "window-manager": scenario_window_manager,
    "scale2": scenario_scale2,
}


def main(scenarios=None, make_scenario=Scenario, description=__doc__, missing=ardavel_desktop.missing_desktop):
    """Runs the scenario named on the command line; another script's scenarios can be run the same
    way, each made with `make_scenario`, where `missing` says what the machine lacks for them."""
    scenarios = scenarios or SCENARIOS
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--app", required=True, help="the Ardavel binary")
    parser.add_argument("--close-tool", required=True, help="the close_window tool")
    parser.add_argument("--drop-tool", help="the xdnd_drop tool (for the drop scenario)")
    args = parser.parse_args()

    lacking = missing()
    if lacking:
        print(f"FAIL: {lacking}; run under scripts/with-desktop")
        return 1
    ardavel_desktop.fail_on_signals()
    scenario = make_scenario(args)
    started = STARTED
    passed = False
    try:
        summary = scenarios[args.scenario](scenario)
        passed = True
        print(f"PASS {args.scenario} in {time.monotonic() - started:.1f} s: {summary}")
    except Failure as failure:
        print(f"FAIL {args.scenario} after {time.monotonic() - started:.1f} s: {failure}")
        print(f"(screenshots, recordings and the app log are kept in {scenario.work})")
    except subprocess.TimeoutExpired as timeout:
        print(f"FAIL {args.scenario}: a helper command hung: {timeout}")
        print(f"(kept in {scenario.work})")
    finally:
        scenario.cleanup(passed)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
