"""One Ardavel, started and driven through X the way a person does (clicks, drags and keys, the
zenity file dialog, Play, Stop, screenshots), and ended; JUCE's machine-wide instance lock; the
program's look (the Play/Stop button, the play-head)."""

import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import numpy as np

from harness import layout
from harness.common import Failure, centre, die_with_harness, note, run, wait_for
from harness.x11 import Shot, find_windows, hexcolour, root_area, root_pixel, window_geometry, xdotool

TITLE = "Ardavel - Test Version"
CHOOSER_TITLE = "Select an audio file..."
ERROR_TITLE = "Error loading file"

# The program allows one instance per machine (not per display): this file's lock says one runs.
INSTANCE_LOCK = "/var/tmp/juceAppLock_" + TITLE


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


def is_orange(rgb):
    """The Play/Stop button while playing ("Stop" on dark orange)."""
    r, g, b = (int(c) for c in rgb)
    return r > 200 and r - g > 50 and g > b


def is_light_green(rgb):
    """The Play/Stop button while stopped ("Play" on light green)."""
    r, g, b = (int(c) for c in rgb)
    return g > 200 and g - r > 30 and g - b > 30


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
        wait_for(lambda: window_geometry(self.wid)[2:] == layout.WINDOW_SIZE, 10, 0.1)
        x, y, w, h = window_geometry(self.wid)
        if (w, h) != layout.WINDOW_SIZE:
            raise Failure(f"the window is {w}x{h}, expected {layout.WINDOW_SIZE[0]}x{layout.WINDOW_SIZE[1]}")
        self.origin = (x, y)
        note("the window is up")
        self.park_pointer()
        if not wait_for(lambda: root_pixel(*self.screen(*layout.PANEL_PROBE)) == layout.PANEL_BACKGROUND, 15, 0.05):
            shot = self.screenshot("not-painted")
            raise Failure(f"the panel background never appeared at {layout.PANEL_PROBE} within 15 s ({shot.path})")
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
            self.click(*centre(layout.LOAD_BUTTON))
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
        return shot.pixel(*layout.BUTTON_LOOK) if shot is not None else root_pixel(*self.screen(*layout.BUTTON_LOOK))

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
            shot = self.screenshot(label, layout.PLAY_BUTTON)
            return shot if test(self.button_look(shot)) else None

        shot = wait_for(look, timeout - quiet_for, 0.2)
        if shot is None:
            shot = self.screenshot(label + "-timeout")
            want = "orange 'Stop'" if want_orange else "light green 'Play'"
            raise Failure(f"the Play/Stop button did not turn {want} within {timeout:.0f} s: "
                          f"it is {hexcolour(self.button_look(shot))} at {layout.BUTTON_LOOK} ({shot.path})")
        return shot

    def press_play(self, label="playing"):
        """One click on Play, which must turn the button into an orange 'Stop' within 5 s."""
        self.click(*centre(layout.PLAY_BUTTON))
        self.park_pointer()
        shot = self.wait_for_button(True, 5, label)
        white = (shot.region(*layout.PLAY_BUTTON).min(axis=2) > 225).sum()
        if white < 10:
            raise Failure(f"the orange button shows no white 'Stop' text ({white} white pixels) ({shot.path})")
        note("playing: the button shows an orange 'Stop'")
        return shot

    def play(self, timeout=10):
        """Clicks Play until the button shows 'Stop': for measurements, where a click lost on a busy
        machine is no finding."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.click(*centre(layout.PLAY_BUTTON))
            if wait_for(self.is_playing, 1.0, 0.05):
                return True
        raise Failure(f"Ardavel did not start playing within {timeout:.0f} s")

    def choose_filter(self, item_index, item_name):
        self.click(*centre(layout.FILTER_LIST))
        menus = wait_for(lambda: find_windows("^menu$"), 5, 0.05)
        if not menus:
            shot = self.screenshot("no-menu")
            raise Failure(f"clicking the filter list opened no menu ({shot.path})")
        # The menu opens as wide as the list once it has its final size. JUCE's menu ignores a
        # button released within 250 ms of its creation (the release of the click that opened
        # it), and the window can be found sooner than that: a click then would be lost.
        wait_for(lambda: window_geometry(menus[0])[2] == layout.FILTER_LIST[2], 5, 0.05)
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
        self.click(*centre(layout.CUTOFF_VALUE_BOX))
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


def play_head_x(shot):
    """The play-head's column in the waveform view: orange pixels in the row above the drawn waveform."""
    row = shot.region(layout.WAVEFORM[0] + 1, layout.WAVEFORM[1] + 1, layout.WAVEFORM[2] - 2, 1)[0]
    orange = [i for i, (r, g, b) in enumerate(row) if r > 80 and b < 60 and 0.3 * r < g < 0.8 * r]
    return layout.WAVEFORM[0] + 1 + float(np.mean(orange)) if orange else None


class ScaledApp(App):
    """The program on a 2x screen: its window is twice the panel in physical pixels, and a panel
    point is at the window's origin plus twice its logical coordinates."""

    SCALE = 2

    def _settle(self):
        size = tuple(self.SCALE * n for n in layout.WINDOW_SIZE)
        wait_for(lambda: window_geometry(self.wid)[2:] == size, 10, 0.1)
        x, y, w, h = window_geometry(self.wid)
        if (w, h) != size:
            raise Failure(f"on a {self.SCALE}x screen the window is {w}x{h}, expected {size[0]}x{size[1]}")
        self.origin = (x, y)
        self.park_pointer()
        probe = self.screen(*layout.PANEL_PROBE)
        if not wait_for(lambda: root_pixel(*probe) == layout.PANEL_BACKGROUND, 15, 0.05):
            raise Failure(f"the panel background never appeared at {probe} within 15 s")
        self.focus()
        note(f"Ardavel runs, window {self.wid} {w}x{h} at {x},{y}")

    def screen(self, x, y):
        return self.origin[0] + self.SCALE * x, self.origin[1] + self.SCALE * y

    def area(self, x, y, w, h):
        """A panel rectangle's physical pixels."""
        return root_area(*self.screen(x, y), self.SCALE * w, self.SCALE * h)
