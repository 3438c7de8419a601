"""The window: every caption and label at its place, the keyboard and drops, a window manager
that reparents and decorates, a 2x screen."""

import os
import subprocess
import time

import numpy as np

from harness.app import CHOOSER_TITLE, ERROR_TITLE, ScaledApp, play_head_x
from harness.common import Failure, centre, note, run, wait_for
from harness.layout import (CUTOFF_VALUE_BOX, FILTER_LIST, LOAD_BUTTON, PANEL_BACKGROUND, PANEL_PROBE, PLAY_BUTTON,
                            WAVEFORM, WINDOW_SIZE, rectangle, table)
from harness.reference import describe_runs, edges_inside_pixel_pairs, positions, ramp, runs
from harness.scenario import close_and_judge, drop_on_window
from harness.x11 import (click_ok, find_windows, hexcolour, root_area, root_pixel, window_geometry, window_property,
                         wm_state, xdotool)


def scenario_layout(s):
    """What the window test leaves out: every caption and scale label shows text at its place."""
    app = s.app()
    shot = app.screenshot("layout")
    texts = ["0", "-10", "-20", "-30", "-40", "-50", "-60", "-70", "-80", "-100"]
    scales = table()["scales"]
    size = scales["scaleLabelWidth"], scales["scaleLabelHeight"]
    labels = []
    for i, text in enumerate(texts):
        y = int(i * scales["scaleStep"] + scales["scaleTop"])
        indent = scales["scaleFirstIndent"] if i == 0 else (scales["scaleLastIndent"] if i == len(texts) - 1 else 0)
        labels.append((f"left dB label '{text}'", (scales["leftScaleX"] + indent, y, *size), text))
        labels.append((f"right dB label '{text}'", (scales["rightScaleX"] + indent, y, *size), text))
    for index, text in [(1, "30"), (11, "250"), (20, "500"), (32, "1k"), (44, "2k"), (51, "3k"), (61, "5k"),
                        (71, "8k"), (82, "12k"), (90, "16k"), (98, "20k")]:
        x = int(index * np.float32(scales["frequencyStep"]) + scales["frequencyLeft"])
        labels.append((f"frequency label '{text}'", (x, scales["frequencyTop"], *size), text))
    for name, rect, text in [("caption 'Cut-off'", "cutoffLabel", "Cut-off"), ("caption 'Vol'", "volumeLabel", "Vol"),
                             ("caption 'Peak'", "peakLabel", "Peak"), ("left caption 'RMS'", "rmsLeftLabel", "RMS"),
                             ("right caption 'RMS'", "rmsRightLabel", "RMS"), ("caption 'L'", "leftLabel", "L"),
                             ("caption 'R'", "rightLabel", "R")]:
        labels.append((name, rectangle(rect), text))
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
    close_and_judge(app)
    return f"{len(labels)} labels, placeholder and border checked"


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


def panel_edges_off(app):
    """The panel's outermost rows and columns where they differ from its background, which is all
    that lies there: (edge, pixels that are not the background). A window smaller than the panel
    shows the frame or the desktop there."""
    w, h = WINDOW_SIZE
    found = []
    for edge, (x, y, ew, eh) in [("top row", (0, 0, w, 1)), ("bottom row", (0, h - 1, w, 1)),
                                 ("left column", (0, 0, 1, h)), ("right column", (w - 1, 0, 1, h))]:
        pixels = root_area(*app.screen(x, y), ew, eh)
        background = np.array(PANEL_BACKGROUND)
        off = eh * ew if pixels is None else int((pixels.reshape(-1, 3) != background).any(axis=1).sum())
        if off:
            found.append((edge, off))
    return found


def panel_probe_shown(app):
    return root_pixel(*app.screen(*PANEL_PROBE)) == PANEL_BACKGROUND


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
    x, y, w, h = window_geometry(app.wid)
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
    xdotool("mousemove", *grip, "keydown", "alt", "mousedown", "3")
    for step in range(1, 6):
        xdotool("mousemove", grip[0] - 30 * step, grip[1] - 20 * step, "sleep", "0.05")
    xdotool("mouseup", "3", "keyup", "alt")
    app.park_pointer()
    time.sleep(0.5)
    if window_geometry(app.wid)[2:] != (w, h):
        problems.append(f"an Alt+right-button drag resized the window to "
                        f"{'x'.join(map(str, window_geometry(app.wid)[2:]))}")

    xdotool("windowminimize", "--sync", app.wid)
    if not wait_for(lambda: wm_state(app.wid) == "Iconic", 5):
        problems.append(f"minimised, the window's WM_STATE is {wm_state(app.wid)}, not Iconic")
    elif panel_probe_shown(app):
        problems.append("minimised, the panel is still on the screen")
    xdotool("windowmap", "--sync", app.wid)
    if not wait_for(lambda: wm_state(app.wid) == "Normal", 5):
        raise Failure(f"restored, the window's WM_STATE is {wm_state(app.wid)}, not Normal")
    restored = window_geometry(app.wid)
    if restored[2:] != (w, h):
        problems.append(f"restored, the window is {restored[2]}x{restored[3]}")
    app.origin = restored[:2]
    if not wait_for(lambda: not panel_edges_off(app) and panel_probe_shown(app), 5):
        shot = app.screenshot("restored")
        problems.append(f"restored, the panel was not painted again within 5 s ({shot.path})")

    # The keyboard is the window's again, as the manager gave it back: Ctrl+O opens the dialog.
    app.key("ctrl+o")
    dialogs = wait_for(lambda: find_windows(f"^{CHOOSER_TITLE}$"), 30, 0.1)
    if not dialogs:
        active = run(["xdotool", "getactivewindow"], check=False).strip()
        problems.append(f"after the restore Ctrl+O opened no file dialog (active window {active}, Ardavel's {app.wid})")
    else:
        app.cancel_dialog(dialogs[0])

    # Alt+F4: the manager closes the active window, as a user's click made it.
    xdotool("windowactivate", "--sync", app.wid)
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
