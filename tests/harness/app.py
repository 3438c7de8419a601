"""Drives the real Ardavel on an X display the way a person does (xdotool clicks, drags and keys,
the zenity file dialog, Play, Stop, screenshots) and reads what it costs from /proc.

The one driver behind the end-to-end scenarios (tests/e2e/e2e.py), the soak (tests/soak/soak.py)
and the whole-program measurements (scripts/bench-compare, scripts/callback-timing). Run it under
scripts/with-desktop with Debian's python (/usr/bin/python3): numpy is the only package beyond
the standard library."""

import bisect
import ctypes
import fcntl
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TITLE = "Ardavel - Test Version"
CHOOSER_TITLE = "Select an audio file..."
ERROR_TITLE = "Error loading file"
WINDOW_SIZE = (900, 560)
PANEL_BACKGROUND = (0x23, 0x2C, 0x30)
PANEL_PROBE = (120, 530)  # panel background where no control lies

# Panel coordinates, x, y, w, h (no window manager, no frame: the window's content starts at the
# window's reported position).
PLAY_BUTTON = (20, 430, 80, 30)
LOAD_BUTTON = (20, 470, 80, 30)
FILTER_LIST = (220, 440, 150, 25)
VOLUME_KNOB = (795, 440, 65, 65)
CUTOFF_VALUE_BOX = (130, 475, 80, 20)  # the slider's editable box: left end, vertically centred
CUTOFF_TRACK = (215, 375, 485)  # x from, x to, y: the slider's track right of its value box
WAVEFORM = (410, 440, 360, 60)
BUTTON_LOOK = (30, 445)  # inside the Play/Stop button, clear of its text

# The program allows one instance per machine (not per display): this file's lock says one runs.
INSTANCE_LOCK = "/var/tmp/juceAppLock_" + TITLE
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
STARTED = time.monotonic()

# Where note() writes its progress lines; None keeps them back (the measurements print tables).
NOTES = sys.stdout


def note(message):
    """Progress with the time since the run began; ctest shows it when a scenario fails."""
    if NOTES is not None:
        print(f"[{time.monotonic() - STARTED:6.2f} s] {message}", file=NOTES, flush=True)


class Failure(Exception):
    pass


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def line(start, end, steps):
    """Points from start to end in equal steps, both ends included: a straight drag."""
    (x0, y0), (x1, y1) = start, end
    return [(x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps) for i in range(steps + 1)]


def run(args, timeout=30, check=True, background=False):
    """Runs a helper and returns its output; `background` ones (screenshots, encoding) yield the
    CPU to the program's sound."""
    args = [str(a) for a in args]
    if background:
        args = ["nice", "-n", "15", *args]
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def xdotool(*args, check=True):
    return run(["xdotool", *args], check=check)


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


def missing_desktop():
    """What a run needs and cannot reach (None when both are there): scripts/with-desktop gives both."""
    for tool, what in ((["xdpyinfo"], "no X display"), (["pactl", "info"], "no sound server")):
        if subprocess.run(tool, capture_output=True).returncode != 0:
            return what
    return None


def fail_on_signals():
    """SIGTERM (ctest's time-out) and SIGINT end the run as a failure, so that it still cleans up."""
    def interrupted(signum, frame):
        raise Failure(f"interrupted by signal {signum}")

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)


# ---------------------------------------------------------------------------------------------
# Windows and processes.

def find_windows(name_regex, pid=None):
    """Visible windows whose title matches, optionally only those of one process (_NET_WM_PID)."""
    args = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid is not None else [])
    result = subprocess.run(args + ["--name", name_regex], capture_output=True, text=True, timeout=10)
    return [int(w) for w in result.stdout.split()]


def window_geometry(wid):
    """x, y, width, height of the window's own area on the screen. Under a window manager, which
    puts the window into a frame, xdotool's getwindowgeometry adds the frame's offset once more;
    xwininfo gives where the window itself is, with or without a manager."""
    fields = dict(entry.strip().partition(":")[::2] for entry in run(["xwininfo", "-id", wid]).splitlines())
    return tuple(int(fields[key]) for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def click_ok(box):
    """Clicks the OK button of a message box (JUCE's own AlertWindow): centred, 38 pixels above
    the box's bottom edge."""
    bx, by, bw, bh = window_geometry(box)
    xdotool("mousemove", bx + bw // 2, by + bh - 38, "click", "1")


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


def die_with_harness():
    """Runs in a child before it starts: it is killed when the harness goes (ctest's time-out kills
    the harness, and the program, in a session of its own, would otherwise live on)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def raise_priority():
    """Runs in the child before the program starts. Desktop sound software runs above normal
    priority (PipeWire and PulseAudio take nice -11); the program's audio thread is an ordinary one,
    so on a machine busy with compilers it misses its deadlines and the sound drops out. Lifting the
    program like a sound server makes the scenarios measure the program rather than the machine's
    load; any dropout that remains is still detected and reported. With the kernel's autogroups a
    nice value only counts inside its session, so the program gets a session of its own, lifted too."""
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


# ---------------------------------------------------------------------------------------------
# Reading the screen: one pixel straight from the X server (cheap enough to poll every few
# milliseconds), or a screenshot kept as a file.

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class _RootWindow:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise Failure("no X display")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        # 24-bit visual: 32 bits per pixel, BGRX.
        b, g, r = image.contents.data[0], image.contents.data[1], image.contents.data[2]
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        return (r, g, b)

    def area(self, x, y, w, h):
        """The screen's pixels in a rectangle, an (h, w, 3) array of r, g, b; None where the
        screen has no such rectangle. One round trip to the X server: cheap enough to poll."""
        image = self.x11.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        stride = image.contents.bytes_per_line
        raw = ctypes.string_at(image.contents.data, stride * h)
        self.x11.XFree(image.contents.data)
        self.x11.XFree(image)
        # 24-bit visual: 32 bits per pixel, BGRX.
        pixels = np.frombuffer(raw, dtype=np.uint8).reshape(h, stride)[:, :4 * w].reshape(h, w, 4)
        return pixels[:, :, 2::-1]

    def fake_pointer(self, x=None, y=None, button=None, press=None):
        """Moves the pointer (when x and y are given) and presses or releases a button (when
        `button` is given) through the XTest extension, as a pointing device would, and waits until
        the server has taken the events. Returns the monotonic time just before they were sent:
        unlike a helper process, this sends at a moment known to a millisecond."""
        if not hasattr(self, "xtst"):
            self.xtst = ctypes.CDLL("libXtst.so.6")
            self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                       ctypes.c_ulong]
            self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        sent = time.monotonic()
        if x is not None:
            self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        if button is not None:
            self.xtst.XTestFakeButtonEvent(self.display, button, 1 if press else 0, 0)
        self.x11.XSync(self.display, 0)
        return sent

    def close(self):
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay(self.display)
        self.display = None


_root_window = None


def root_pixel(x, y):
    """(r, g, b) on screen at x, y, or None where the screen has no such point."""
    global _root_window
    if _root_window is None:
        _root_window = _RootWindow()
    return _root_window.pixel(x, y)


def root_area(x, y, w, h):
    """The screen's pixels in a rectangle as an (h, w, 3) array, or None (see _RootWindow.area)."""
    global _root_window
    if _root_window is None:
        _root_window = _RootWindow()
    return _root_window.area(x, y, w, h)


def fake_pointer(x=None, y=None, button=None, press=None):
    """See _RootWindow.fake_pointer: screen coordinates; returns the time the events were sent."""
    global _root_window
    if _root_window is None:
        _root_window = _RootWindow()
    return _root_window.fake_pointer(x, y, button, press)


def fake_click(x, y, settle=0.1):
    """Moves the pointer to screen point x, y, lets the window see it there for `settle` seconds,
    then presses and releases button 1 at once. Returns the time the press was sent."""
    fake_pointer(x, y)
    time.sleep(settle)
    pressed = fake_pointer(button=1, press=True)
    fake_pointer(button=1, press=False)
    return pressed


class ScreenPoller:
    """Reads rectangles of the screen every `interval` seconds in a thread of its own, on an X
    connection of its own, until stop(). `areas` maps a name to a screen rectangle (x, y, w, h);
    `probe` turns the dict of name to pixels (as _RootWindow.area gives) into the value kept.
    Each look is kept as (sent, answered, value): the pixels were read between the two
    monotonic times."""

    def __init__(self, areas, probe, interval=0.002):
        self.areas = dict(areas)
        self.probe = probe
        self.interval = interval
        self.looks = []
        self.running = True
        self.window = _RootWindow()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        due = time.monotonic()
        while self.running:
            sent = time.monotonic()
            pixels = {name: self.window.area(*rect) for name, rect in self.areas.items()}
            answered = time.monotonic()
            self.looks.append((sent, answered, self.probe(pixels)))
            due = max(due + self.interval, answered)
            time.sleep(max(0.0, due - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join(5)
        if not self.thread.is_alive():
            self.window.close()
        return self.looks

    def first_change(self, test, after=None):
        """When `test(value)` first held, as (time, uncertainty): the middle of the span between
        the look before, which did not hold, and the look that did, and half that span. None when
        it never held, and (None, None) when it held already at the first look (after `after`)."""
        previous = None
        for sent, answered, value in self.looks:
            if after is not None and sent < after:
                continue
            if test(value):
                if previous is None:
                    return None, None
                return (previous + answered) / 2, (answered - previous) / 2
            previous = sent
        return None


class TimedMonitor:
    """Records what a sink plays (its monitor, through PulseAudio's protocol, which PipeWire serves
    too) with the time each sample reached it, on time.monotonic()'s clock: parec at a short
    latency, read in a thread that stamps each chunk as it arrives. A sample's time is its chunk's
    arrival less the samples after it in the chunk; a chunk that came late (the reader or parec was
    not running at once) is judged against the earliest arrivals within a second around it
    (`time_of`), which leaves parec's latency as the error: the sink hands each piece over up to
    that long before its time."""

    def __init__(self, device="capture.monitor", rate=44100, latency_ms=5):
        self.rate = rate
        self.latency = latency_ms / 1000.0
        self.blocks = []
        self.ends = []       # frames received once each block is in
        self.byte_ends = []  # bytes received once each block is in
        self.arrivals = []   # monotonic time each block arrived
        self.received = 0
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["parec", "-d", device, "--format=float32le", f"--rate={rate}", "--channels=2",
                                         f"--latency-msec={latency_ms}", "--raw"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0, preexec_fn=die_with_harness)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        if not wait_for(lambda: self.frames() > 0, 5):
            self.stop()
            raise Failure(f"parec recorded nothing from {device} within 5 s (is the sink running?)")

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 16)
            arrived = time.monotonic()
            if not data:
                return
            with self.lock:
                self.blocks.append(data)
                self.received += len(data)
                self.byte_ends.append(self.received)
                self.ends.append(self.received // 8)
                self.arrivals.append(arrived)

    def frames(self):
        with self.lock:
            return self.ends[-1] if self.ends else 0

    def samples(self, first, last=None):
        """Frames [first, last) received so far, as a (frames, 2) float array."""
        with self.lock:
            block = bisect.bisect_right(self.byte_ends, 8 * first)
            skip = 8 * first - (self.byte_ends[block - 1] if block else 0)
            data = b"".join(self.blocks[block:])[skip:]
        data = data[:len(data) // 8 * 8]
        return np.frombuffer(data, dtype="<f4").reshape(-1, 2)[:None if last is None else last - first]

    def _chunks(self):
        with self.lock:
            return np.array(self.ends, dtype=float), np.array(self.arrivals)

    def time_of(self, frame, around=1.0):
        """(time, lateness): when frame `frame` reached the sink, from the chunks that arrived
        earliest (relative to their place in the stream) within `around` seconds of it; and how
        much later than that the chunk holding it arrived, which is what the reader's own delay
        would have added."""
        ends, arrivals = self._chunks()
        near = np.abs(ends - frame) <= around * self.rate
        offsets = arrivals[near] - ends[near] / self.rate
        base = offsets.min()
        holding = int(np.searchsorted(ends, frame, side="right"))
        lateness = (arrivals[holding] - ends[holding] / self.rate - base) if holding < len(ends) else 0.0
        return base + (frame + 1) / self.rate, lateness

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.thread.join(5)


def hexcolour(rgb):
    return "%02x%02x%02x" % tuple(int(c) for c in rgb)


def is_orange(rgb):
    """The Play/Stop button while playing ("Stop" on dark orange)."""
    r, g, b = (int(c) for c in rgb)
    return r > 200 and r - g > 50 and g > b


def is_light_green(rgb):
    """The Play/Stop button while stopped ("Play" on light green)."""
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


# ---------------------------------------------------------------------------------------------
# Ardavel.

class App:
    """One running Ardavel, driven through X like a person would. Its output (stdout and stderr)
    goes to `log_path`, and each line also arrives in `lines` with its monotonic time stamp.

    `work` holds the log, the screenshots and the file dialog's settings; when None a folder of
    its own is made and removed on quit(). JUCE's single-instance lock is one file in /var/tmp for
    the whole machine, whatever the display, so an Ardavel started by someone else makes this one
    quit at once, or the other way round. Two ways to live with that:
    - by default, wait until nobody holds the lock (the scenarios run the program exactly as it is);
    - `private_var_tmp`: a /var/tmp of its own in a private mount namespace, so that neither
      stops the other (the measurements, which must neither wait nor be stopped half-way).
    `lift_priority` lifts the program like a sound server (see raise_priority())."""

    def __init__(self, binary, work=None, closer=None, env=None, private_var_tmp=False, lift_priority=False):
        self.binary = os.path.abspath(binary)
        self.own_work = work is None
        self.work = tempfile.mkdtemp(prefix="ardavel-app-") if work is None else work
        self.closer = closer
        self.extra_env = dict(env or {})
        self.private_var_tmp = private_var_tmp
        self.lift_priority = lift_priority
        self.log_path = os.path.join(self.work, "app.log")
        self.process = None
        self.reader = None
        self.lines = []
        self.lines_lock = threading.Lock()
        self.wid = None
        self.origin = (0, 0)
        self.shots = 0
        self.launched = None
        self.last_shot_path = None
        self.last_shot_time = None

    @property
    def pid(self):
        return self.process.pid

    def environment(self):
        """A fresh desktop user for the program and its file dialog. GTK's dialog opens on its
        "Recent" page once files were chosen, and there typed text searches the list instead of
        going to the location bar; with recent files off it opens on a folder, where Ctrl+L works."""
        config = os.path.join(self.work, "config")
        os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-recent-files-enabled=false\n")
        return dict(os.environ, XDG_CONFIG_HOME=config, **self.extra_env)

    def _before_exec(self):
        die_with_harness()
        if self.lift_priority:
            raise_priority()

    def launch(self):
        """Starts the program and returns at once (start() also waits for its window)."""
        command = [self.binary]
        if self.private_var_tmp:
            var_tmp = os.path.join(self.work, "var-tmp")
            os.makedirs(var_tmp, exist_ok=True)
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$1" /var/tmp && exec "$2"', "sh", var_tmp, self.binary]
        env = self.environment()
        log = open(self.log_path, "w")
        with self.lines_lock:
            self.lines = []
        self.launched = time.monotonic()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        errors="replace", bufsize=1, cwd=self.work, env=env,
                                        preexec_fn=self._before_exec)
        self.reader = threading.Thread(target=self._read, args=(self.process.stdout, log), daemon=True)
        self.reader.start()

    def _read(self, stream, log):
        with log:
            for text in stream:
                with self.lines_lock:
                    self.lines.append((time.monotonic(), text.rstrip("\n")))
                log.write(text)
                log.flush()

    def start(self):
        """Starts the program and waits until its window is up, painted and has the keyboard."""
        if find_windows(f"^{TITLE}$"):
            raise Failure(f"a window titled '{TITLE}' is already open: another instance is running")
        if self.closer:
            run([self.closer, "--prepare"])
        for attempt in range(3):
            # Another test run on this machine (any display) may hold the one-instance lock for a while.
            if not self.private_var_tmp and not wait_for(instance_lock_is_free, 120, 0.5):
                raise Failure(f"another Ardavel on this machine held {INSTANCE_LOCK} for 120 s")
            note("starting Ardavel")
            self.launch()
            if self._own_window(30):
                break
            if self.process.poll() != 0:
                self.check_alive()
                raise Failure(f"no window titled '{TITLE}' appeared within 30 s (log {self.log_path})")
            note("Ardavel ended at once without a window: another instance started meanwhile; trying again")
        else:
            raise Failure("Ardavel ended three times without a window: another instance keeps running")
        self._settle()

    def wait_for_window(self, timeout=30):
        """After launch(): waits until the window is up, painted and has the keyboard."""
        if not self._own_window(timeout):
            self.check_alive()
            raise Failure(f"no window titled '{TITLE}' appeared within {timeout:.0f} s (log {self.log_path})")
        self._settle()
        return self.wid

    def _own_window(self, timeout):
        wids = wait_for(lambda: self.process.poll() is None and find_windows(f"^{TITLE}$", self.pid), timeout, 0.2)
        if wids:
            self.wid = wids[0]
        return wids

    def _settle(self):
        # The window may be mapped a moment before it takes its final size and place.
        wait_for(lambda: window_geometry(self.wid)[2:] == WINDOW_SIZE, 10, 0.1)
        x, y, w, h = window_geometry(self.wid)
        if (w, h) != WINDOW_SIZE:
            raise Failure(f"the window is {w}x{h}, expected {WINDOW_SIZE[0]}x{WINDOW_SIZE[1]}")
        self.origin = (x, y)
        note("the window is up")
        self.park_pointer()
        if not wait_for(lambda: root_pixel(*self.screen(*PANEL_PROBE)) == PANEL_BACKGROUND, 15, 0.05):
            shot = self.screenshot("not-painted")
            raise Failure(f"the panel background never appeared at {PANEL_PROBE} within 15 s ({shot.path})")
        self.focus()
        note(f"Ardavel runs, window {self.wid} at {x},{y}")

    def check_alive(self):
        if self.process.poll() is not None:
            raise Failure(f"Ardavel exited unexpectedly with status {self.process.returncode}: "
                          f"{self.log_tail()} (log {self.log_path})")
        return True

    def log_text(self):
        if self.process is not None and self.process.poll() is not None and self.reader is not None:
            self.reader.join(5)  # the last lines before the exit, such as a leak report
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def log_tail(self, count=8):
        try:
            return " | ".join(self.log_text().splitlines()[-count:])
        except OSError:
            return ""

    def wait_for_line(self, prefix, after, timeout):
        """Time stamp and text of the first output line with the prefix that came after `after`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lines_lock:
                for stamp, text in self.lines:
                    if stamp >= after and text.startswith(prefix):
                        return stamp, text
            if self.process.poll() is not None:
                return None
            time.sleep(0.01)
        return None

    # -- the pointer and the keyboard -------------------------------------------------------------

    def screen(self, x, y):
        """Screen coordinates of a panel point."""
        return self.origin[0] + x, self.origin[1] + y

    def focus(self):
        # What a window manager does when the user clicks into a window: give it the keyboard.
        xdotool("windowfocus", "--sync", self.wid)

    def park_pointer(self):
        # Out of the window, so no control shows its hover highlight in a screenshot.
        xdotool("mousemove", 2, 2)

    def hover(self, x, y):
        xdotool("mousemove", *self.screen(x, y))

    def click(self, x, y):
        self.check_alive()
        # No --sync: it waits for a pointer motion that never comes when the pointer is there already.
        xdotool("mousemove", *self.screen(x, y), "sleep", "0.05", "click", "1")

    def drag(self, points, step_delay=0.05):
        """Presses at the first point, moves through the others, releases at the last.
        Returns the time of the last move."""
        self.check_alive()
        xdotool("mousemove", *self.screen(*points[0]), "sleep", "0.05", "mousedown", "1")
        moved = time.monotonic()
        for x, y in points[1:]:
            time.sleep(step_delay)
            xdotool("mousemove", *self.screen(x, y))
            moved = time.monotonic()
        time.sleep(step_delay)
        xdotool("mouseup", "1")
        return moved

    def key(self, *keys):
        xdotool("key", *keys)

    def type_text(self, text):
        xdotool("type", "--delay", "8", text)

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

    # -- what a person does ------------------------------------------------------------------------

    def choose_file(self, path, by_key=False):
        """Load (or Ctrl+O), then the path typed into the native file dialog's location bar.
        Returns the time the Return that the dialog took was pressed."""
        dialog = self.open_dialog(by_key)[0]
        xdotool("windowfocus", "--sync", dialog)
        self.key("ctrl+l")
        self.type_text(path)
        for attempt in range(3):
            time.sleep(0.4)  # the location bar completes as it is typed into; let it settle
            xdotool("windowfocus", "--sync", dialog, check=False)
            chosen = time.monotonic()
            self.key("Return")
            if wait_for(lambda: not find_windows(f"^{CHOOSER_TITLE}$"), 4, 0.1):
                break
        else:
            shot = self.screenshot("dialog-stuck")
            raise Failure(f"the file dialog did not accept {path} ({shot.path})")
        self.focus()
        time.sleep(0.5)  # the program opens the file on its message thread after the dialog ends
        note(f"chose {os.path.basename(path)}")
        return chosen

    def open_dialog(self, by_key=False):
        """Load (or Ctrl+O in the window); returns the file dialogs that are open once one is."""
        if by_key:
            self.focus()
            self.key("ctrl+o")
        else:
            self.click(*centre(LOAD_BUTTON))
        found = wait_for(lambda: find_windows(f"^{CHOOSER_TITLE}$"), 30, 0.1)
        if not found:
            shot = self.screenshot("no-dialog")
            how = "pressing Ctrl+O" if by_key else "clicking Load"
            raise Failure(f"no '{CHOOSER_TITLE}' dialog within 30 s of {how} ({shot.path})")
        return found

    def cancel_dialog(self, dialog):
        """Escape in the file dialog; returns once the program has seen it end."""
        xdotool("windowfocus", "--sync", dialog, check=False)
        self.key("Escape")
        if not wait_for(lambda: not find_windows(f"^{CHOOSER_TITLE}$"), 10, 0.1):
            raise Failure(f"the file dialog stayed open 10 s after Escape ({self.screenshot('dialog-stuck').path})")
        self.dialog_finished()
        self.focus()

    def dialog_finished(self):
        """The dialog is a child process the program polls every 100 ms; until it has seen it end,
        Load rightly does nothing, so a click then would be lost rather than refused."""
        if not wait_for(lambda: not child_processes(self.process.pid), 10, 0.1):
            raise Failure("the file dialog's process was still running 10 s after its window closed")
        time.sleep(0.3)

    def button_look(self, shot=None):
        """The Play/Stop button's colour, from a screenshot or else straight from the screen."""
        return shot.pixel(*BUTTON_LOOK) if shot is not None else root_pixel(*self.screen(*BUTTON_LOOK))

    def is_playing(self):
        return is_orange(self.button_look())

    def wait_for_button(self, want_orange, timeout, label, quiet_for=0.0):
        """Polls the Play/Stop button's look through screenshots, which are kept. During `quiet_for`
        seconds first it only waits, so that screenshots do not compete with the audio thread for
        the CPU while a file plays."""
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
                          f"it is {hexcolour(self.button_look(shot))} at {BUTTON_LOOK} ({shot.path})")
        return shot

    def press_play(self, label="playing"):
        """One click on Play, which must turn the button into an orange 'Stop' within 5 s."""
        self.click(*centre(PLAY_BUTTON))
        self.park_pointer()
        shot = self.wait_for_button(True, 5, label)
        white = (shot.region(*PLAY_BUTTON).min(axis=2) > 225).sum()
        if white < 10:
            raise Failure(f"the orange button shows no white 'Stop' text ({white} white pixels) ({shot.path})")
        note("playing: the button shows an orange 'Stop'")
        return shot

    def play(self, timeout=10):
        """Clicks Play until the button shows 'Stop': for measurements, where a click lost on a busy
        machine is no finding."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.click(*centre(PLAY_BUTTON))
            if wait_for(self.is_playing, 1.0, 0.05):
                return True
        raise Failure(f"Ardavel did not start playing within {timeout:.0f} s")

    def choose_filter(self, item_index, item_name):
        self.click(*centre(FILTER_LIST))
        menus = wait_for(lambda: find_windows("^menu$"), 5, 0.05)
        if not menus:
            shot = self.screenshot("no-menu")
            raise Failure(f"clicking the filter list opened no menu ({shot.path})")
        # The menu opens as wide as the list once it has its final size. JUCE's menu ignores a
        # button released within 250 ms of its creation (the release of the click that opened
        # it), and the window can be found sooner than that: a click then would be lost.
        wait_for(lambda: window_geometry(menus[0])[2] == FILTER_LIST[2], 5, 0.05)
        time.sleep(0.4)
        mx, my, mw, mh = window_geometry(menus[0])
        # Three equal rows: Low Pass, High Pass, Band Pass.
        item = (mx + mw // 2, my + mh * (2 * item_index + 1) // 6)
        xdotool("mousemove", *item, "click", "1")
        # Now and then (in two of four full test runs, never when run alone) the menu stays open
        # after the click. A person clicks again; so does this, once, with a screenshot kept.
        if not wait_for(lambda: not find_windows("^menu$"), 2, 0.05):
            shot = self.screenshot("menu-ignored-a-click")
            note(f"the filter menu stayed open 2 s after a click on '{item_name}'; clicking again ({shot.path})")
            xdotool("mousemove", *item, "click", "1")
        if not wait_for(lambda: not find_windows("^menu$"), 5, 0.05):
            shot = self.screenshot("menu-stayed-open")
            owners = [(wid, xdotool("getwindowpid", wid, check=False).strip()) for wid in find_windows("^menu$")]
            raise Failure(f"the filter menu stayed open after clicking '{item_name}'; menus (window, pid): {owners}, "
                          f"Ardavel's pid {self.pid} ({shot.path})")
        self.focus()

    def type_cutoff(self, hertz):
        self.click(*centre(CUTOFF_VALUE_BOX))
        time.sleep(0.2)
        self.key("ctrl+a")
        self.type_text(str(hertz))
        self.key("Return")
        time.sleep(0.2)

    # -- ending it ---------------------------------------------------------------------------------

    def close(self, timeout=5.0):
        """The window's close button (WM_DELETE_WINDOW, through the close tool); returns
        (exit status, seconds taken)."""
        self.check_alive()
        started = time.monotonic()
        run([self.closer, self.wid])
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"Ardavel was still running {timeout:.0f} s after the window was closed "
                          f"(log {self.log_path})")
        note(f"closed: status {status} after {time.monotonic() - started:.2f} s")
        return status, time.monotonic() - started

    def quit(self, timeout=20):
        """Quits as the window's close does (SIGINT ends JUCE's message loop cleanly), killing it
        when it does not end; a folder of its own goes too. Returns the exit status."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.reader is not None:
            self.reader.join(5)
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)
        return None if self.process is None else self.process.returncode

    def kill(self):
        if self.process is None or self.process.poll() is not None:
            return
        # The file dialog is the program's own child (zenity); it must not outlive it on the display.
        for child in child_processes(self.process.pid):
            try:
                os.kill(child, signal.SIGKILL)
            except OSError:
                pass
        self.process.kill()
        self.process.wait(timeout=10)


# ---------------------------------------------------------------------------------------------
# What a process costs, from /proc.

def status_kb(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for entry in f:
            if entry.startswith(key + ":"):
                return int(entry.split()[1])
    return None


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


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# ---------------------------------------------------------------------------------------------
# For the measurements: the desktop, the binary and the test audio.

def ensure_desktop():
    """Re-runs this script under scripts/with-desktop unless that already happened."""
    if os.environ.get("ARDAVEL_UNDER_DESKTOP") == "1":
        return
    os.environ["ARDAVEL_UNDER_DESKTOP"] = "1"
    wrapper = os.path.join(ROOT, "scripts", "with-desktop")
    os.execv(wrapper, [wrapper, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])


def ardavel_binary():
    return os.environ.get("ARDAVEL_APP", os.path.join(ROOT, "build", "release", "Ardavel_artefacts",
                                                      "Release", "Ardavel"))


def measured_app(env=None):
    """An Ardavel for the measurements, not yet started: the binary they measure, its own
    /var/tmp and normal priority."""
    return App(ardavel_binary(), env=env, private_var_tmp=True)


def corpus_dir():
    path = os.environ.get("ARDAVEL_BENCH_FILES", "/tmp/ardavel-bench-files")
    os.makedirs(path, exist_ok=True)
    return path


def audio_file(seconds, extension):
    """Pink noise with a slow sine sweep and a tremolo, so every display has something to show
    and the encoders work as on music. Made once and kept."""
    path = os.path.join(corpus_dir(), f"noise-sweep-{seconds}s.{extension}")
    if os.path.exists(path):
        return path
    wav = os.path.join(corpus_dir(), f"noise-sweep-{seconds}s.wav")
    if not os.path.exists(wav):
        run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav + ".tmp.wav",
             "synth", str(seconds), "pinknoise", "synth", str(seconds), "sine", "mix", "100-6000",
             "tremolo", "3", "40", "gain", "-8"], timeout=None)
        os.rename(wav + ".tmp.wav", wav)
    if extension == "flac":
        run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "flac", path + ".tmp.flac"], timeout=None)
        os.rename(path + ".tmp.flac", path)
    elif extension == "mp3":
        run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", path + ".tmp.mp3"],
            timeout=None)
        os.rename(path + ".tmp.mp3", path)
    return path


def warm(path):
    """Reads the file once so that every reader finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 22):
            pass
