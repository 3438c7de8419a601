"""A scenario's set-up and its end: its folder and test files, the program and the recorders it
starts, what it leaves behind, and the command line that runs one scenario by name."""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

from harness import layout
from harness.app import App
from harness.common import STARTED, Failure, fail_on_signals, missing_desktop, note, run
from harness.recording import RATE, Recorder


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
        app = App(self.binary, self.work, self.closer, env=env, lift_priority=True)
        self.apps.append(app)
        app.start()
        return app

    def app_with(self, path):
        """A started Ardavel with the file chosen in its dialog."""
        app = self.app()
        app.choose_file(path)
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


def play_to_end(app, scenario, path, seconds, name):
    """Plays a loaded file through to its end and returns the recording."""
    recorder = scenario.record(name + ".raw")
    app.press_play(name + "-playing")
    app.wait_for_button(False, seconds + 5, name + "-ended", quiet_for=seconds - 0.3)
    return recorder.stop()


def close_and_judge(app, problems=(), where=""):
    """Closes the program; fails with what was found, or on an unclean exit."""
    status, _ = app.close()
    if problems:
        raise Failure("; ".join(problems) + f" ({where})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")


def drop_on_window(s, app, path):
    """Drops a file in the middle of the window through the X drag-and-drop protocol."""
    if s.dropper is None:
        raise Failure("this scenario needs --drop-tool")
    x, y = layout.WINDOW_SIZE[0] // 2, layout.WINDOW_SIZE[1] // 3
    result = subprocess.run([s.dropper, str(app.wid), str(x), str(y), path], capture_output=True, text=True, timeout=20)
    if result.returncode != 0:
        raise Failure(f"dropping {os.path.basename(path)} on the window did not finish: {result.stdout.strip()}")
    note(f"dropped {os.path.basename(path)}: {result.stdout.strip()}")


def desktop_ready(missing=missing_desktop):
    """Says what the machine lacks, if anything, and with nothing lacking has a signal end the run
    as a failure; false when something lacks."""
    lacking = missing()
    if lacking:
        print(f"FAIL: {lacking}; run under scripts/with-desktop")
        return False
    fail_on_signals()
    return True


def main(scenarios, make_scenario=Scenario, description=__doc__, missing=missing_desktop):
    """Runs the scenario named on the command line; another script's scenarios can be run the same
    way, each made with `make_scenario`, where `missing` says what the machine lacks for them."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--app", required=True, help="the Ardavel binary")
    parser.add_argument("--close-tool", required=True, help="the close_window tool")
    parser.add_argument("--drop-tool", help="the xdnd_drop tool (for the drop scenario)")
    args = parser.parse_args()

    if not desktop_ready(missing):
        return 1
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
