#!/usr/bin/python3
"""The test desktop's sound server (scripts/sound-server, started by scripts/with-desktop), as every
test that plays takes it to be:

- of the kind ARDAVEL_SOUND_SERVER names (PipeWire's PulseAudio server says "on PipeWire");
- its default sink a null sink "capture" of 32-bit floats, stereo, at 44100 Hz, whose monitor records
  what a client played, to the sample;
- the sink suspended within 3 s of the last stream's end where the server suspends idle sinks
  (PipeWire always; PulseAudio with ARDAVEL_SUSPEND_IDLE=1) and never where it does not;
- `--restart` and `--stop` acting on the private server only, and a restart bringing the same sink
  back as the default;
- the server's log (tests/harness/recording.py's ServerLog) counting a client's underrun and the stream it
  opened.

    scripts/with-desktop /usr/bin/python3 tests/e2e/sound_server.py
    ARDAVEL_SOUND_SERVER=pulseaudio scripts/with-desktop /usr/bin/python3 tests/e2e/sound_server.py
"""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.recording import ServerLog  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOUND_SERVER = os.path.join(ROOT, "scripts", "sound-server")
RATE = 44100
SUSPEND_WITHIN = 3.0  # seconds from the last stream's end
# PulseAudio can lose the first few hundred frames of a stream that starts while its monitor is
# recorded (it renders the new stream late); what follows is compared to the sample.
SETTLED = 0.1


class Failure(Exception):
    pass


def run(args, env=None, check=True):
    result = subprocess.run(args, capture_output=True, text=True, timeout=30, env=env)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def answers():
    return subprocess.run(["pactl", "info"], capture_output=True, timeout=10).returncode == 0


def server_info():
    return dict(line.split(": ", 1) for line in run(["pactl", "info"]).stdout.splitlines() if ": " in line)


def sink(name="capture"):
    """The sink's fields from `pactl list short sinks`: index, name, driver, sample spec, state."""
    for line in run(["pactl", "list", "short", "sinks"]).stdout.splitlines():
        fields = line.split("\t")
        if len(fields) >= 5 and fields[1] == name:
            return fields
    return None


def write_float_wav(path, samples):
    """A WAV of 32-bit floats (format 3), stereo, written here so that nothing rounds the samples."""
    raw = samples.astype("<f4").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(raw)) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 3, 2, RATE, RATE * 8, 8, 32)
                + b"data" + struct.pack("<I", len(raw)) + raw)


class Recording:
    """parec on the sink's monitor, float32 stereo, from its first data on."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.remove(path)
        self.process = subprocess.Popen(["parec", "-d", "capture.monitor", "--format=float32le", f"--rate={RATE}",
                                         "--channels=2", "--latency-msec=20", "--raw", path],
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (os.path.exists(path) and os.path.getsize(path) > 0):
            if time.monotonic() > deadline:
                self.process.kill()
                raise Failure("parec recorded nothing from capture.monitor within 5 s")
            time.sleep(0.01)

    def stop(self):
        time.sleep(0.3)  # the last block on its way to the file
        self.process.terminate()
        self.process.wait(timeout=10)
        data = np.fromfile(self.path, dtype="<f4")
        return data[:len(data) // 2 * 2].reshape(-1, 2)


def heard_exactly(played, recorded):
    """Whether the recording holds `played` from SETTLED on, every sample equal: found by
    cross-correlating a piece of it, then compared in full."""
    skip = int(SETTLED * RATE)
    probe = played[skip:skip + 2048, 0]
    if len(recorded) < len(played):
        return False, f"only {len(recorded) / RATE:.2f} s recorded"
    correlation = np.correlate(recorded[:, 0], probe, "valid")
    at = int(np.argmax(correlation))
    tail = played[skip:]
    found = recorded[at:at + len(tail)]
    if len(found) < len(tail):
        return False, f"the recording ends {(len(tail) - len(found)) / RATE:.2f} s before the sound does"
    error = float(np.abs(found - tail).max())
    return error == 0.0, f"largest difference {error:.3g} over {len(tail) / RATE:.2f} s"


def play(path, stall=None):
    """paplay on the default sink; `stall` seconds in, the client is stopped for 0.3 s (its stream
    runs dry: an underrun) and let go on."""
    process = subprocess.Popen(["paplay", "--latency-msec=50", path])
    if stall is not None:
        time.sleep(stall)
        process.send_signal(signal.SIGSTOP)
        time.sleep(0.3)
        process.send_signal(signal.SIGCONT)
    if process.wait(timeout=30) != 0:
        raise Failure(f"paplay {path} failed")
    return time.monotonic()


def seconds_to_suspend(ended, limit):
    """How long after `ended` the sink showed SUSPENDED (polled every 50 ms), or None within `limit`."""
    while time.monotonic() - ended < limit:
        if sink()[4] == "SUSPENDED":
            return time.monotonic() - ended
        time.sleep(0.05)
    return None


def sound_server(argument, **environment):
    env = dict(os.environ, **environment)
    started = time.monotonic()
    result = run([SOUND_SERVER] + ([argument] if argument else []), env=env, check=False)
    return result.returncode, time.monotonic() - started, result.stderr.strip()


def main():
    kind = os.environ.get("ARDAVEL_SOUND_SERVER")
    home = os.environ.get("ARDAVEL_DESKTOP_HOME")
    if kind not in ("pipewire", "pulseaudio") or not home or not answers():
        print("FAIL: no private sound server of scripts/with-desktop (ARDAVEL_SOUND_SERVER, ARDAVEL_DESKTOP_HOME)")
        return 1
    suspend_idle = os.environ.get("ARDAVEL_SUSPEND_IDLE", "0")
    work = tempfile.mkdtemp(prefix="ardavel-sound-server.")
    problems, figures = [], []

    def expect(condition, problem):
        if not condition:
            problems.append(problem)

    rng = np.random.default_rng(11)
    noise = (0.3 * rng.standard_normal((RATE // 2, 2))).clip(-0.95, 0.95).astype("<f4")
    noise_wav = os.path.join(work, "noise.wav")
    write_float_wav(noise_wav, noise)
    t = np.arange(2 * RATE) / RATE
    tone = np.repeat((0.5 * np.sin(2 * np.pi * 1000.0 * t))[:, None], 2, axis=1).astype("<f4")
    tone_wav = os.path.join(work, "tone.wav")
    write_float_wav(tone_wav, tone)

    def sink_plays_what_is_played(when):
        info = server_info()
        expect(("on PipeWire" in info.get("Server Name", "")) == (kind == "pipewire"),
               f"{when}: ARDAVEL_SOUND_SERVER={kind} but the server is {info.get('Server Name')!r}")
        expect(info.get("Default Sink") == "capture", f"{when}: the default sink is {info.get('Default Sink')!r}")
        fields = sink()
        if fields is None:
            raise Failure(f"{when}: there is no sink named capture")
        expect(fields[3] == "float32le 2ch 44100Hz", f"{when}: the sink holds {fields[3]!r}")
        recording = Recording(os.path.join(work, "noise.raw"))
        play(noise_wav)
        exact, how = heard_exactly(noise, recording.stop())
        expect(exact, f"{when}: the monitor did not record what paplay played ({how})")
        figures.append(f"{when}: {how}")

    def suspends(expected, when):
        ended = play(noise_wav)
        after = seconds_to_suspend(ended, SUSPEND_WITHIN if expected else SUSPEND_WITHIN + 1.0)
        if expected:
            expect(after is not None, f"{when}: the sink was still {sink()[4]} {SUSPEND_WITHIN:.0f} s after the stream ended")
            figures.append(f"{when}: suspended {after:.2f} s after the stream ended" if after else f"{when}: not suspended")
        else:
            expect(after is None, f"{when}: the sink suspended {after} s after the stream ended, with no suspend asked for")
            figures.append(f"{when}: still {sink()[4]} {SUSPEND_WITHIN + 1.0:.0f} s after the stream ended")

    try:
        sink_plays_what_is_played("at start")
        if kind == "pipewire" or suspend_idle == "1":  # else checked below, with and without
            suspends(True, "at start")

        code, seconds, error = sound_server("--restart")
        expect(code == 0, f"--restart failed ({code}): {error}")
        figures.append(f"--restart took {seconds:.2f} s")
        sink_plays_what_is_played("after --restart")
        if kind == "pulseaudio":
            # The suspend is PulseAudio's only when asked for: both ways, then back as it was.
            for asked in ("1", "0"):
                code, _, error = sound_server("--restart", ARDAVEL_SUSPEND_IDLE=asked)
                expect(code == 0, f"--restart with ARDAVEL_SUSPEND_IDLE={asked} failed: {error}")
                suspends(asked == "1", f"ARDAVEL_SUSPEND_IDLE={asked}")
            sound_server("--restart")
        else:
            suspends(True, "after --restart")

        # Underruns: a client stopped in the middle of its stream, beside one that is not; with the
        # monitor recorded, as in the tests (PulseAudio's null sink otherwise runs in blocks of 2 s,
        # and streams on it get buffers that long).
        recording = Recording(os.path.join(work, "tone.raw"))
        clean = ServerLog()
        play(tone_wav)
        clean_events = clean.since()
        stalled = ServerLog()
        play(tone_wav, stall=0.7)
        stalled_events = stalled.since()
        recording.stop()
        if clean_events is None or stalled_events is None:
            problems.append(f"no server log to read in {home}")
        else:
            expect(stalled_events[0] > clean_events[0],
                   f"a client stopped for 0.3 s logged {stalled_events[0]} underrun(s), one that was not {clean_events[0]}")
            expect(clean_events[1] == 1 and stalled_events[1] == 1,
                   f"one paplay each opened {clean_events[1]} and {stalled_events[1]} stream(s)")
            figures.append(f"underruns logged: {clean_events[0]} for a client that kept up, {stalled_events[0]} for one "
                           f"stopped for 0.3 s; streams opened {clean_events[1]} and {stalled_events[1]}")

        # Only the private server: a restart asked for from outside its home is refused.
        outside = {key: value for key, value in os.environ.items() if key != "ARDAVEL_DESKTOP_HOME"}
        refused = subprocess.run([SOUND_SERVER, "--restart"], capture_output=True, text=True, timeout=30, env=outside)
        expect(refused.returncode == 1, f"--restart without ARDAVEL_DESKTOP_HOME exited {refused.returncode}")
        expect(answers(), "a refused --restart left no server")

        code, seconds, error = sound_server("--stop")
        expect(code == 0 and not answers(), f"--stop ({code}: {error}) left a server answering")
        figures.append(f"--stop took {seconds:.2f} s")
        code, seconds, error = sound_server(None)
        expect(code == 0, f"starting again after --stop failed ({code}): {error}")
        figures.append(f"a start took {seconds:.2f} s")
        sink_plays_what_is_played("after --stop and a start")
    except (Failure, subprocess.TimeoutExpired) as failure:
        problems.append(str(failure))
    finally:
        if not answers():
            sound_server(None)

    if problems:
        print(f"FAIL {kind}: " + "; ".join(problems) + f" (files in {work})")
        return 1
    print(f"PASS {kind}: " + "; ".join(figures))
    subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
