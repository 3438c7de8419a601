#!/usr/bin/python3
"""End-to-end scenarios: the real program under X and PulseAudio, driven the way a person uses it.

Each scenario starts its own Ardavel, clicks, types and drags with xdotool, picks files in the
native dialog, records what the sound card plays (the null sink's monitor) and reads pixels from
screenshots. Expected figures come from independent arithmetic here (numpy/scipy), never from the
program. Run under scripts/with-desktop, with Debian's python (/usr/bin/python3):

    scripts/with-desktop /usr/bin/python3 tests/e2e/e2e.py playback \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import argparse
import ctypes
import fcntl
import math
import os
import shutil
import signal as signals
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal

RATE = 44100
TITLE = "Ardavel - Test Version"
CHOOSER_TITLE = "Select an audio file..."
ERROR_TITLE = "Error loading file"

# Panel coordinates (window content starts at the window's reported position: no window manager).
PLAY_BUTTON = (20, 430, 80, 30)
LOAD_BUTTON = (20, 470, 80, 30)
FILTER_LIST = (220, 440, 150, 25)
VOLUME_KNOB = (795, 440, 65, 65)
CUTOFF_VALUE_BOX = (130, 475, 80, 20)  # the slider's editable box: left end, vertically centred
WAVEFORM = (410, 440, 360, 60)
SPECTRUM = (31, 15, 720, 390)
METERS = {"left RMS": 780, "left peak": 805, "right peak": 830, "right RMS": 855}
METER_WIDTH = 19
METER_TOP, METER_HEIGHT = 15, 390
BAR_PITCH = 720.0 / 99.0
PANEL_BACKGROUND = (0x23, 0x2C, 0x30)
# The program allows one instance per machine (not per display): this file's lock says one runs.
INSTANCE_LOCK = "/var/tmp/juceAppLock_" + TITLE
STARTED = time.monotonic()


def note(message):
    """Progress with the time since the scenario began; ctest shows it when a scenario fails."""
    print(f"[{time.monotonic() - STARTED:6.2f} s] {message}", flush=True)


class Failure(Exception):
    pass


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def run(args, timeout=30, check=True, background=False):
    """Runs a helper; `background` ones (screenshots, decoding) yield the CPU to the program's sound."""
    if background:
        args = ["nice", "-n", "15", *args]
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def die_with_harness():
    """Runs in a child before it starts: it is killed when the harness goes (ctest's time-out kills
    the harness, and the program, in a session of its own, would otherwise live on)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signals.SIGKILL)


def start_program():
    die_with_harness()
    raise_priority()


def raise_priority():
    """Runs in the child before the program starts. Desktop sound software runs above normal
    priority (PulseAudio takes nice -11); the program's audio thread is an ordinary one, so on a
    machine busy with compilers it misses its deadlines and the sound drops out. Lifting the program
    like a sound server makes the scenarios measure the program rather than the machine's load;
    any dropout that remains is still detected and reported. With the kernel's autogroups a nice
    value only counts inside its session, so the program gets a session of its own, lifted too."""
    try:
        os.setsid()
        with open("/proc/self/autogroup", "w") as f:
            f.write("-10")
    except OSError:
        pass  # no autogroups, or not permitted
    try:
        os.nice(-10)
    except OSError:
        pass  # not permitted: run at normal priority


def child_processes(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The parent's id follows the command name, which is in parentheses.
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        children.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return children


def instance_lock_is_free():
    try:
        with open(INSTANCE_LOCK, "a") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.lockf(f, fcntl.LOCK_UN)
        return True
    except OSError:
        return False


def find_windows(name_regex):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_regex],
                            capture_output=True, text=True, timeout=10)
    return [int(w) for w in result.stdout.split()]


def wait_for(predicate, timeout, interval=0.05):
    """Polls until predicate() returns something truthy; returns it, or None on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def window_geometry(wid):
    fields = dict(line.split("=", 1) for line in run(["xdotool", "getwindowgeometry", "--shell", str(wid)]).split())
    return int(fields["X"]), int(fields["Y"]), int(fields["WIDTH"]), int(fields["HEIGHT"])


def hexcolour(rgb):
    return "%02x%02x%02x" % tuple(int(c) for c in rgb)


def is_orange(rgb):
    r, g, b = (int(c) for c in rgb)
    return r > 200 and r - g > 50 and g > b


def is_light_green(rgb):
    r, g, b = (int(c) for c in rgb)
    return g > 200 and g - r > 30 and g - b > 30


class Shot:
    """A screenshot, read in panel coordinates. `area` (x, y, w, h in the panel) grabs just that part."""

    def __init__(self, path, origin, area=None):
        self.path = path
        self.origin = origin
        self.offset = (0, 0) if area is None else (origin[0] + area[0], origin[1] + area[1])
        raw = subprocess.run(["nice", "-n", "15", "/usr/bin/convert", path, "-depth", "8", "rgb:-"],
                             capture_output=True, check=True, timeout=30).stdout
        size = run(["/usr/bin/convert", path, "-format", "%w %h", "info:"], background=True).split()
        width, height = int(size[0]), int(size[1])
        self.pixels = np.frombuffer(raw, dtype=np.uint8).reshape(height, width, 3)

    def region(self, x, y, w, h):
        sx, sy = self.origin[0] + x - self.offset[0], self.origin[1] + y - self.offset[1]
        return self.pixels[sy:sy + h, sx:sx + w].astype(int)

    def pixel(self, x, y):
        return self.region(x, y, 1, 1)[0, 0]

    def top_of_bar(self, x, top, bottom, threshold=60):
        """The highest panel row in [top, bottom) whose pixel at x is not black, or None."""
        column = self.region(x, top, 1, bottom - top)[:, 0, :]
        lit = np.nonzero(column.max(axis=1) > threshold)[0]
        return top + int(lit[0]) if len(lit) else None


class Recorder:
    """Records exactly what the sound card plays: the null sink's monitor, float32 stereo."""

    def __init__(self, path):
        self.path = path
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
        data = np.fromfile(self.path, dtype="<f4")
        return data[:len(data) // 2 * 2].reshape(-1, 2)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()


class App:
    """One running Ardavel, driven through X like a person would."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.work = scenario.work
        self.log_path = os.path.join(self.work, "app.log")
        self.process = None
        self.wid = None
        self.origin = (0, 0)
        self.shots = 0

    def start(self):
        if find_windows(f"^{TITLE}$"):
            raise Failure(f"a window titled '{TITLE}' is already open: another instance is running")
        run([self.scenario.closer, "--prepare"])
        for attempt in range(3):
            # Another test run on this machine (any display) may hold the one-instance lock for a while.
            if not wait_for(instance_lock_is_free, 120, 0.5):
                raise Failure(f"another Ardavel on this machine held {INSTANCE_LOCK} for 120 s")
            note("starting Ardavel")
            log = open(self.log_path, "w")
            self.process = subprocess.Popen([self.scenario.binary], stdout=log, stderr=subprocess.STDOUT, cwd=self.work,
                                            env=self.scenario.user_environment(), preexec_fn=start_program)
            log.close()
            wids = wait_for(lambda: self.process.poll() is None and find_windows(f"^{TITLE}$"), 30, 0.2)
            if wids:
                break
            if self.process.poll() != 0:
                self.check_alive()
                raise Failure(f"no window titled '{TITLE}' appeared within 30 s (log {self.log_path})")
            note("Ardavel ended at once without a window: another instance started meanwhile; trying again")
        else:
            raise Failure("Ardavel ended three times without a window: another instance keeps running")
        self.wid = wids[0]
        # The window may be mapped a moment before it takes its final size and place.
        wait_for(lambda: window_geometry(self.wid)[2:] == (900, 560), 10, 0.1)
        x, y, w, h = window_geometry(self.wid)
        if (w, h) != (900, 560):
            raise Failure(f"the window is {w}x{h}, expected 900x560")
        self.origin = (x, y)
        note("the window is up")
        self.park_pointer()
        if not wait_for(lambda: self.panel_is_painted(), 15, 0.2):
            raise Failure(f"the panel background never appeared at (120,530) within 15 s ({self.last_shot_path})")
        self.focus()
        note(f"Ardavel runs, window {self.wid} at {x},{y}")

    def panel_is_painted(self):
        shot = self.screenshot("start", (120, 530, 1, 1))
        return tuple(shot.pixel(120, 530)) == PANEL_BACKGROUND

    def check_alive(self):
        if self.process.poll() is not None:
            raise Failure(f"Ardavel exited unexpectedly with status {self.process.returncode}: "
                          f"{self.log_tail()} (log {self.log_path})")
        return True

    def log_tail(self, lines=8):
        try:
            with open(self.log_path) as f:
                return " | ".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def screen(self, x, y):
        return self.origin[0] + x, self.origin[1] + y

    def focus(self):
        # What a window manager does when the user clicks into a window: give it the keyboard.
        run(["xdotool", "windowfocus", "--sync", str(self.wid)])

    def park_pointer(self):
        # Out of the window, so no control shows its hover highlight in a screenshot.
        run(["xdotool", "mousemove", "2", "2"])

    def click(self, x, y):
        self.check_alive()
        sx, sy = self.screen(x, y)
        run(["xdotool", "mousemove", str(sx), str(sy), "click", "1"])

    def drag(self, points, step_delay=0.05):
        """Presses at the first point, moves through the others, releases at the last.
        Returns the time of the last move."""
        self.check_alive()
        sx, sy = self.screen(*points[0])
        run(["xdotool", "mousemove", str(sx), str(sy), "mousedown", "1"])
        for x, y in points[1:]:
            time.sleep(step_delay)
            sx, sy = self.screen(x, y)
            run(["xdotool", "mousemove", str(sx), str(sy)])
            moved = time.monotonic()
        time.sleep(step_delay)
        run(["xdotool", "mouseup", "1"])
        return moved

    def key(self, *keys):
        run(["xdotool", "key", *keys])

    def type_text(self, text):
        run(["xdotool", "type", "--delay", "8", text])

    def screenshot(self, label, area=None):
        """The screen as the user sees it; with `area` (panel x, y, w, h) only that part, which is cheaper."""
        self.shots += 1
        path = os.path.join(self.work, f"{self.shots:02d}-{label}.png")
        crop = []
        if area is not None:
            sx, sy = self.screen(area[0], area[1])
            crop = ["-crop", f"{area[2]}x{area[3]}+{sx}+{sy}", "+repage"]
        before = time.monotonic()
        run(["/usr/bin/import", "-window", "root", *crop, path], background=True)
        self.last_shot_time = (before + time.monotonic()) / 2  # when the picture was taken, near enough
        self.last_shot_path = path
        return Shot(path, self.origin, area)

    # -- what a person does --------------------------------------------------------------------

    def choose_file(self, path):
        """Load, then type the path into the native file dialog."""
        self.click(*centre(LOAD_BUTTON))
        found = wait_for(lambda: find_windows(f"^{CHOOSER_TITLE}$"), 20, 0.1)
        if not found:
            shot = self.screenshot("no-dialog")
            raise Failure(f"no '{CHOOSER_TITLE}' dialog within 20 s of clicking Load ({shot.path})")
        dialog = found[0]
        run(["xdotool", "windowfocus", "--sync", str(dialog)])
        self.key("ctrl+l")
        self.type_text(path)
        for attempt in range(3):
            time.sleep(0.4)  # the location bar completes as it is typed into; let it settle
            run(["xdotool", "windowfocus", "--sync", str(dialog)], check=False)
            self.key("Return")
            if wait_for(lambda: not find_windows(f"^{CHOOSER_TITLE}$"), 4, 0.1):
                break
        else:
            shot = self.screenshot("dialog-stuck")
            raise Failure(f"the file dialog did not accept {path} ({shot.path})")
        self.focus()
        time.sleep(0.5)  # the program opens the file on its message thread after the dialog ends
        note(f"chose {os.path.basename(path)}")

    def button_look(self, shot):
        return shot.pixel(30, 445)  # inside the Play/Stop button, clear of its text

    def wait_for_button(self, want_orange, timeout, label, quiet_for=0.0):
        """Polls the Play/Stop button's look. During `quiet_for` seconds first it only waits, so that
        screenshots do not compete with the audio thread for the CPU while a file plays."""
        test = is_orange if want_orange else is_light_green
        time.sleep(quiet_for)

        def look():
            self.check_alive()
            shot = self.screenshot(label, PLAY_BUTTON)
            return shot if test(self.button_look(shot)) else None

        shot = wait_for(look, timeout - quiet_for, 0.2)
        if shot is None:
            shot = self.screenshot(label + "-timeout")
            want = "orange 'Stop'" if want_orange else "light green 'Play'"
            raise Failure(f"the Play/Stop button did not turn {want} within {timeout:.0f} s: "
                          f"it is {hexcolour(self.button_look(shot))} at (30,445) ({shot.path})")
        return shot

    def press_play(self, label="playing"):
        self.click(*centre(PLAY_BUTTON))
        self.park_pointer()
        shot = self.wait_for_button(True, 5, label)
        white = (shot.region(*PLAY_BUTTON).min(axis=2) > 225).sum()
        if white < 10:
            raise Failure(f"the orange button shows no white 'Stop' text ({white} white pixels) ({shot.path})")
        note("playing: the button shows an orange 'Stop'")
        return shot

    def choose_filter(self, item_index, item_name):
        self.click(*centre(FILTER_LIST))
        menus = wait_for(lambda: find_windows("^menu$"), 5, 0.05)
        if not menus:
            shot = self.screenshot("no-menu")
            raise Failure(f"clicking the filter list opened no menu ({shot.path})")
        # The menu opens as wide as the list once it has its final size.
        wait_for(lambda: window_geometry(menus[0])[2] == FILTER_LIST[2], 5, 0.05)
        time.sleep(0.2)
        mx, my, mw, mh = window_geometry(menus[0])
        # Three equal rows: Low Pass, High Pass, Band Pass.
        run(["xdotool", "mousemove", str(mx + mw // 2), str(my + mh * (2 * item_index + 1) // 6), "click", "1"])
        if not wait_for(lambda: not find_windows("^menu$"), 5, 0.05):
            raise Failure(f"the filter menu stayed open after clicking '{item_name}'")
        self.focus()

    def type_cutoff(self, hertz):
        self.click(*centre(CUTOFF_VALUE_BOX))
        time.sleep(0.2)
        self.key("ctrl+a")
        self.type_text(str(hertz))
        self.key("Return")
        time.sleep(0.2)

    def close(self, timeout=5.0):
        """The window's close button (WM_DELETE_WINDOW); returns (exit status, seconds taken)."""
        self.check_alive()
        started = time.monotonic()
        run([self.scenario.closer, str(self.wid)])
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"Ardavel was still running {timeout:.0f} s after the window was closed "
                          f"(log {self.log_path})")
        note(f"closed: status {status} after {time.monotonic() - started:.2f} s")
        return status, time.monotonic() - started

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill(self):
        if self.process is None or self.process.poll() is not None:
            return
        # The file dialog is the program's own child (zenity); it must not outlive it on the display.
        for child in child_processes(self.process.pid):
            try:
                os.kill(child, 9)
            except OSError:
                pass
        self.process.kill()
        self.process.wait(timeout=10)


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
        self.work = tempfile.mkdtemp(prefix=f"ardavel-e2e-{args.scenario}.")
        self.apps = []
        self.recorders = []

    def user_environment(self):
        """A fresh desktop user for the program and its file dialog. GTK's dialog opens on its
        "Recent" page once files were chosen, and there typed text searches the list instead of
        going to the location bar; with recent files off it opens on a folder, where Ctrl+L works."""
        config = self.file("config")
        os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-recent-files-enabled=false\n")
        return dict(os.environ, XDG_CONFIG_HOME=config)

    def file(self, name):
        return os.path.join(self.work, name)

    def app(self):
        note("test files ready; starting Ardavel")
        app = App(self)
        self.apps.append(app)
        app.start()
        return app

    def record(self, name):
        recorder = Recorder(self.file(name))
        self.recorders.append(recorder)
        return recorder

    def write(self, name, samples, *sox_format):
        """Writes samples through sox, e.g. write('a.wav', x, '-b', '16')."""
        raw = self.file(name + ".f32")
        np.asarray(samples, dtype="<f4").tofile(raw)
        path = self.file(name)
        run(["sox", "-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(RATE), "-c", "2", raw,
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
                f"(load average {os.getloadavg()[0]:.1f})")

    def check_whole(self, what, where):
        # One dropout on a busy machine is tolerated (and reported); more than a tenth of the file is not.
        if self.lost > 0.1 * self.reference_seconds:
            raise Failure(f"{what}: the sound dropped out for {1000 * self.lost:.0f} ms in {len(self.gaps)} gap(s), "
                          f"more than a tenth of the file (load average {os.getloadavg()[0]:.1f}){where}")
        if self.coverage < 0.9:
            raise Failure(f"{what}: only {100 * self.coverage:.0f}% of the file was heard{self.dropout_note()}{where}")


def check_sound(recording, reference, what, limit_db=-60.0, where=""):
    heard = Heard(recording, reference)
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
                         where=f" (recording {s.file('playback.raw')})")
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
    status, _ = app.close()
    if problems:
        raise Failure("; ".join(problems) + f" ({shot.path})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")
    return "bar tops at y: " + ", ".join(tops)


def play_head_x(shot):
    """The play-head's column in the waveform view: orange pixels in the row above the drawn waveform."""
    row = shot.region(WAVEFORM[0] + 1, WAVEFORM[1] + 1, WAVEFORM[2] - 2, 1)[0]
    orange = [i for i, (r, g, b) in enumerate(row) if r > 80 and b < 60 and 0.3 * r < g < 0.8 * r]
    return WAVEFORM[0] + 1 + float(np.mean(orange)) if orange else None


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
    status, _ = app.close()
    if problems:
        raise Failure("; ".join(problems) + f" (recording {s.file('seek.raw')})")
    if status != 0:
        raise Failure(f"exit status {status} after closing")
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
        bx, by, bw, bh = window_geometry(boxes[0])
        run(["xdotool", "mousemove", str(bx + bw // 2), str(by + bh - 38), "click", "1"])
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


SCENARIOS = {
    "layout": scenario_layout,
    "playback": scenario_playback,
    "filter-volume": scenario_filter_and_volume,
    "displays": scenario_displays,
    "seek": scenario_seek,
    "end-of-file": scenario_end_of_file,
    "formats": scenario_formats,
    "close-while-playing": scenario_close_while_playing,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--app", required=True, help="the Ardavel binary")
    parser.add_argument("--close-tool", required=True, help="the close_window tool")
    args = parser.parse_args()

    if subprocess.run(["xdpyinfo"], capture_output=True).returncode != 0:
        print("FAIL: no X display; run under scripts/with-desktop")
        return 1
    if subprocess.run(["pactl", "info"], capture_output=True).returncode != 0:
        print("FAIL: no PulseAudio server; run under scripts/with-desktop")
        return 1

    def interrupted(signum, frame):
        raise Failure(f"interrupted by signal {signum}")

    signals.signal(signals.SIGTERM, interrupted)
    signals.signal(signals.SIGINT, interrupted)
    scenario = Scenario(args)
    started = STARTED
    passed = False
    try:
        summary = SCENARIOS[args.scenario](scenario)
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
