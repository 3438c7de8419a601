"""The X display: windows found and measured (xdotool, xwininfo, xprop), pixels read straight
from the server and pointer events sent through XTest (libX11 and libXtst through ctypes, cheap
enough to poll every few milliseconds), and screenshots kept as files."""

import ctypes
import subprocess
import threading
import time

import numpy as np

from harness.common import Failure, run


def xdotool(*args, check=True):
    return run(["xdotool", *args], check=check)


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


def hexcolour(rgb):
    return "%02x%02x%02x" % tuple(int(c) for c in rgb)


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


def window_property(wid, name):
    """An X property of a window as xprop prints it, after its name: '' when it is not set."""
    return run(["xprop", "-notype", "-id", wid, name], check=False).partition("=")[2].strip()


def wm_state(wid):
    """The ICCCM state the window manager gives the window: Normal, Iconic or Withdrawn."""
    for entry in run(["xprop", "-id", wid, "WM_STATE"], check=False).splitlines():
        if "window state:" in entry:
            return entry.split(":", 1)[1].strip()
    return "Withdrawn"
