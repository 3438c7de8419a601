"""Where the panel's controls and displays are, in panel coordinates (x, y, w, h; no window
manager, no frame: the window's content starts at the window's reported position).

The figures are the program's own: layout/PanelLayout.h, written as JSON by the build
(layout/PanelLayoutTable.cpp, build/KIND/layout/panel-layout.json) and read here the first time
one is asked for, so that a script that only prints its help needs no build. The tests give the
table's path in ARDAVEL_PANEL_LAYOUT; without it, the table of the build that ARDAVEL_APP lies in
is taken, else the newest under build/."""

import glob
import json
import os

from harness.common import ROOT, Failure

# Panel background where no control lies (checked against the table when it is read).
PANEL_PROBE = (120, 530)

# JUCE's default text box of a horizontal slider: at its left end, 80 x 20, vertically centred.
SLIDER_TEXT_BOX = (80, 20)

_figures = None


def table_path():
    """The JSON table this run reads (see the module's description)."""
    given = os.environ.get("ARDAVEL_PANEL_LAYOUT")
    if given:
        return given
    binary = os.environ.get("ARDAVEL_APP")
    if binary:
        folder = os.path.dirname(os.path.abspath(binary))
        while folder != os.path.dirname(folder):
            path = os.path.join(folder, "layout", "panel-layout.json")
            if os.path.exists(path):
                return path
            folder = os.path.dirname(folder)
    built = glob.glob(os.path.join(ROOT, "build", "*", "layout", "panel-layout.json"))
    if not built:
        raise Failure("no build has written the panel's table (build/KIND/layout/panel-layout.json): "
                      "run scripts/build check, or give its path in ARDAVEL_PANEL_LAYOUT")
    return max(built, key=os.path.getmtime)


def rectangle(name):
    """One of the table's rectangles by its name in PanelLayout.h, e.g. 'cutoffLabel'."""
    return table()["rectangles"][name]


def table():
    """Everything the table holds, and the figures the harness takes from it, read once."""
    global _figures
    if _figures is not None:
        return _figures
    path = table_path()
    try:
        with open(path) as f:
            table = json.load(f)
    except (OSError, ValueError) as error:
        raise Failure(f"the panel's table {path} cannot be read: {error}") from None
    rectangles = {name: tuple(r) for name, r in table["rectangles"].items()}
    f = dict(table, rectangles=rectangles)
    f["WINDOW_SIZE"] = (table["width"], table["height"])
    f["PANEL_BACKGROUND"] = tuple(table["colours"]["panelBackground"][:3])
    f["PLAY_BUTTON"] = rectangles["playButton"]
    f["LOAD_BUTTON"] = rectangles["loadButton"]
    f["FILTER_LIST"] = rectangles["filterBox"]
    f["VOLUME_KNOB"] = rectangles["volumeSlider"]
    f["CUTOFF_SLIDER"] = x, y, w, h = rectangles["cutoffSlider"]
    box_w, box_h = SLIDER_TEXT_BOX
    f["CUTOFF_VALUE_BOX"] = (x, y + (h - box_h) // 2, box_w, box_h)  # the slider's editable box
    f["CUTOFF_TRACK"] = (x + box_w + 5, x + w - 5, y + h // 2)  # x from, x to, y: its track right of the box
    f["WAVEFORM"] = rectangles["waveform"]
    x, y, w, h = f["PLAY_BUTTON"]
    f["BUTTON_LOOK"] = (x + 10, y + h // 2)  # inside the Play/Stop button, clear of its text
    f["SPECTRUM"] = rectangles["spectrum"]
    f["BAR_PITCH"] = f["SPECTRUM"][2] / 99.0
    f["METERS"] = {"left RMS": rectangles["rmsMeterLeft"][0], "left peak": rectangles["peakMeterLeft"][0],
                   "right peak": rectangles["peakMeterRight"][0], "right RMS": rectangles["rmsMeterRight"][0]}
    _, f["METER_TOP"], f["METER_WIDTH"], f["METER_HEIGHT"] = rectangles["rmsMeterLeft"]
    px, py = PANEL_PROBE
    under = [name for name, (x, y, w, h) in rectangles.items() if x <= px < x + w and y <= py < y + h]
    if under or not (0 <= px < table["width"] and 0 <= py < table["height"]):
        raise Failure(f"the panel probe {PANEL_PROBE} is not on the bare panel of {path}: "
                      + (f"it lies on {', '.join(under)}" if under else "it is outside the window"))
    _figures = f
    return f


def __getattr__(name):
    # PLAY_BUTTON, WINDOW_SIZE, METERS ...: read from the table on first use.
    if not name.startswith("__") and name in table():
        return table()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
