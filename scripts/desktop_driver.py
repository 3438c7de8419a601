"""Drives Ardavel and other players on an X display as a person would, and reads what
they cost from /proc. Shared by scripts/bench-compare and scripts/callback-timing.

Runs under /usr/bin/python3 (Debian's), standard library only."""

import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TITLE = "Ardavel - Test Version"
PANEL_BACKGROUND = (0x23, 0x2C, 0x30)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Panel coordinates of the controls (content coordinates; no window manager, no frame).
PLAY = (60, 445)
LOAD = (60, 485)
FILTER_BOX = (295, 452)
VOLUME = (827, 472)
CUTOFF_TRACK = (215, 375, 485)  # x from, x to, y
WAVEFORM = (415, 765, 470)


def ensure_desktop():
    """Re-runs this script under scripts/with-desktop unless that already happened."""
    if os.environ.get("ARDAVEL_UNDER_DESKTOP") == "1":
        return
    os.environ["ARDAVEL_UNDER_DESKTOP"] = "1"
    wrapper = os.path.join(ROOT, "scripts", "with-desktop")
    os.execv(wrapper, [wrapper, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, **kwargs).stdout


def xdotool(*args):
    return run("xdotool", *[str(a) for a in args])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# ---------------------------------------------------------------------------------------------
# Reading the screen: one pixel through Xlib, cheap enough to poll every few milliseconds.

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]


class Screen:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        """(r, g, b) of the root window at x, y (24-bit visual: 32 bits per pixel, BGRX)."""
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        b, g, r = image.contents.data[0], image.contents.data[1], image.contents.data[2]
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return (r, g, b)


# ---------------------------------------------------------------------------------------------
# Process figures.

def cpu_seconds(pid):
    """User plus system time of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu_seconds(pid):
    """User plus system time of each thread, by thread name (threads of one name added up)."""
    totals = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        totals[name] = totals.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return totals


def status_kb(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def cpu_shares(pids, seconds, threads_of=None):
    """CPU share of one core of each process over the same window of wall time, and of each
    thread of the process `threads_of` names."""
    start = {name: cpu_seconds(pid) for name, pid in pids.items()}
    threads_start = thread_cpu_seconds(pids[threads_of]) if threads_of else {}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    shares = {name: (cpu_seconds(pid) - start[name]) / elapsed for name, pid in pids.items()}
    threads = {}
    if threads_of:
        for name, total in thread_cpu_seconds(pids[threads_of]).items():
            threads[name] = (total - threads_start.get(name, 0.0)) / elapsed
    return shares, threads


def find_window(pattern, timeout=30, pid=None):
    args = ["search", "--sync", "--onlyvisible"]
    if pid is not None:
        args += ["--pid", pid]
    try:
        out = subprocess.run(["xdotool", *map(str, args), "--name", pattern], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=timeout).stdout
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError):
        return None
    ids = out.split()
    return ids[0] if ids else None


def window_position(wid):
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).split())
    return int(values["X"]), int(values["Y"])


# ---------------------------------------------------------------------------------------------
# Ardavel.

def ardavel_binary():
    return os.environ.get("ARDAVEL_APP", os.path.join(ROOT, "build", "release", "Ardavel_artefacts",
                                                      "Release", "Ardavel"))


class Ardavel:
    """One running Ardavel: its stdout lines arrive with monotonic time stamps."""

    def __init__(self, env=None, screen=None):
        self.screen = screen
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.started = time.monotonic()
        # JUCE's single-instance lock is a file in /var/tmp shared by the whole machine: an
        # Ardavel started by someone else would make this one quit at once (and this one would
        # stop theirs). A private /var/tmp in a mount namespace of its own keeps them apart.
        self.lock_dir = tempfile.mkdtemp(prefix="ardavel-lock-")
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" /var/tmp && exec "$2"', "sh", self.lock_dir, ardavel_binary()]
        self.process = subprocess.Popen(command, env=full_env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.pid = self.process.pid
        self.lines = []
        self.lines_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.origin = None

    def _read(self):
        for line in self.process.stdout:
            with self.lines_lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait_for_window(self, timeout=30):
        wid = find_window(f"^{TITLE}$", timeout, self.pid)
        if wid is None:
            raise RuntimeError("Ardavel opened no window")
        self.origin = window_position(wid)
        return wid

    def at(self, point):
        return self.origin[0] + point[0], self.origin[1] + point[1]

    def click(self, point):
        x, y = self.at(point)
        # No --sync: it waits for a pointer motion that never comes when the pointer is there already.
        xdotool("mousemove", x, y, "sleep", "0.05", "click", "1")

    def drag(self, start, end, steps=12, pause=0.02):
        x0, y0 = self.at(start)
        x1, y1 = self.at(end)
        xdotool("mousemove", x0, y0, "sleep", "0.05", "mousedown", "1")
        for i in range(1, steps + 1):
            xdotool("mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
            time.sleep(pause)
        xdotool("mouseup", "1")

    def choose_file(self, path):
        """Load, then the file dialog as a person uses it; returns the time Return was pressed."""
        self.click(LOAD)
        dialog = find_window("Select an audio file...", 30)
        if dialog is None:
            raise RuntimeError("no file dialog appeared")
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "ctrl+l")
        time.sleep(0.3)
        xdotool("type", "--delay", "5", path)
        time.sleep(0.2)
        chosen = time.monotonic()
        xdotool("key", "Return")
        return chosen

    def is_playing(self):
        # The Play button turns dark orange ("Stop") while playing.
        r, g, b = self.screen.pixel(*self.at((30, 445)))
        return r > 200 and 90 < g < 180 and b < 80

    def play(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.click(PLAY)
            for _ in range(20):
                if self.is_playing():
                    return True
                time.sleep(0.05)
        raise RuntimeError("Ardavel did not start playing")

    def wait_for_line(self, prefix, after, timeout):
        """Time stamp and text of the first stdout line with the prefix that came after `after`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lines_lock:
                for stamp, line in self.lines:
                    if stamp >= after and line.startswith(prefix):
                        return stamp, line
            if self.process.poll() is not None:
                return None
            time.sleep(0.01)
        return None

    def quit(self, timeout=20):
        """Quit as the window's close does (SIGINT ends JUCE's message loop cleanly)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.lock_dir, ignore_errors=True)
        return self.process.returncode


# ---------------------------------------------------------------------------------------------
# Test audio: pink noise with a slow sine sweep and a tremolo, so every display has something
# to show and the encoders work as on music. Made once and kept.

def corpus_dir():
    path = os.environ.get("ARDAVEL_BENCH_FILES", "/tmp/ardavel-bench-files")
    os.makedirs(path, exist_ok=True)
    return path


def audio_file(seconds, extension):
    path = os.path.join(corpus_dir(), f"noise-sweep-{seconds}s.{extension}")
    if os.path.exists(path):
        return path
    wav = os.path.join(corpus_dir(), f"noise-sweep-{seconds}s.wav")
    if not os.path.exists(wav):
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav + ".tmp.wav",
            "synth", str(seconds), "pinknoise", "synth", str(seconds), "sine", "mix", "100-6000",
            "tremolo", "3", "40", "gain", "-8")
        os.rename(wav + ".tmp.wav", wav)
    if extension == "flac":
        run("ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "flac", path + ".tmp.flac")
        os.rename(path + ".tmp.flac", path)
    elif extension == "mp3":
        run("ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", path + ".tmp.mp3")
        os.rename(path + ".tmp.mp3", path)
    return path


def warm(path):
    """Reads the file once so that every reader finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass
