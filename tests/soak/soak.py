#!/usr/bin/python3
"""Soak: random user actions against the real program for a set time, then a normal playback.

Loads good and hostile files through the file dialog, plays, stops, drags across the waveform,
clicks on the cut-off slider and the volume knob, changes the filter, cancels the dialog, clicks
Load twice, dismisses error boxes. Samples the program's resident memory every 30 s. Afterwards
a known WAV must still play exactly right, and closing the window must end the program with
status 0 and no leak report. Fails on a crash, a hang, a leak report or memory that keeps growing.
Drives the program with the harness the end-to-end scenarios use (tests/harness): its desktop
driver, test files, sound arithmetic and scenario set-up.

    scripts/with-desktop /usr/bin/python3 tests/soak/soak.py --minutes 10 \\
        --app build/check/Ardavel_artefacts/Check/Ardavel --close-tool build/check/tests/close_window
"""

import argparse
import collections
import math
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness.app import CHOOSER_TITLE, ERROR_TITLE, is_orange  # noqa: E402
from harness.common import Failure, centre, note, run, wait_for  # noqa: E402
from harness.layout import CUTOFF_TRACK, LOAD_BUTTON, PLAY_BUTTON, VOLUME_KNOB, WAVEFORM  # noqa: E402
from harness.measure import status_kb  # noqa: E402
from harness.reference import check_sound, filtered, music  # noqa: E402
from harness.scenario import Scenario, desktop_ready, play_to_end  # noqa: E402
from harness.x11 import click_ok, find_windows, xdotool  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SAMPLE_INTERVAL = 30.0
# Memory may settle during the first minute (caches, the dialog's first use); after that it must not creep.
RSS_GROWTH_LIMIT_KB = 30 * 1024
# Corpus entries that are not plain files: the dialog itself would enter or block on them.
NOT_FILES = {"folder.wav", "fifo.wav", "dangling.wav"}
FILTERS = ["Low Pass", "High Pass", "Band Pass"]


class Soak:
    def __init__(self, scenario, minutes, seed):
        self.s = scenario
        self.minutes = minutes
        self.rng = random.Random(seed)
        self.seed = seed
        self.actions = collections.Counter()
        self.tried = set()
        self.loaded = 0
        self.refused = 0
        self.samples = []  # (seconds since start, RSS in kB)
        self.app = None

    # -- files ---------------------------------------------------------------------------------

    def make_files(self):
        s = self.s
        seconds = 4.0
        source = s.write("music.wav", music(seconds, 11), "-b", "16")
        good = [source,
                s.write("music24.wav", music(seconds, 12), "-b", "24"),
                s.write("music.aiff", music(seconds, 13), "-b", "16"),
                s.write("music.flac", music(seconds, 14), "-b", "16"),
                s.encode("music.mp3", source, "-c:a", "libmp3lame", "-b:a", "192k"),
                s.encode("music.ogg", source, "-c:a", "libvorbis", "-q:a", "5")]
        corpus = s.file("corpus")
        run([os.path.join(SOURCE_DIR, "scripts", "make-corpus"), corpus], timeout=300)
        hostile = sorted(os.path.join(corpus, name) for name in os.listdir(corpus)
                         if name not in NOT_FILES and os.path.isfile(os.path.join(corpus, name)))
        self.good, self.hostile = good, hostile
        note(f"{len(good)} good files and {len(hostile)} corpus files")

    def pick_file(self):
        return self.rng.choice(self.good if self.rng.random() < 0.4 else self.hostile)

    # -- the program's windows -------------------------------------------------------------------

    def error_boxes(self):
        return find_windows(f"^{ERROR_TITLE}$")

    def dismiss_error_box(self):
        """Return on the box, or a click on its OK button."""
        boxes = self.error_boxes()
        if not boxes:
            return False
        box = boxes[0]
        if self.rng.random() < 0.5:
            xdotool("windowfocus", "--sync", box, check=False)
            self.app.key("Return")
            how = "return"
        else:
            click_ok(box)
            how = "ok-click"
        if not wait_for(lambda: not self.error_boxes(), 10, 0.1):
            raise Failure(f"the error box stayed open 10 s after {how} ({self.app.screenshot('box-stuck').path})")
        self.actions["dismiss-error-" + how] += 1
        self.app.focus()
        return True

    # -- actions -------------------------------------------------------------------------------

    def load(self):
        path = self.pick_file()
        self.tried.add(path)
        self.app.choose_file(path)
        self.app.dialog_finished()
        if wait_for(self.error_boxes, 1.5, 0.1):
            self.refused += 1
            # Usually dismissed at once; now and then left open while the user goes on clicking.
            if self.rng.random() < 0.7:
                self.dismiss_error_box()
        else:
            self.loaded += 1

    def play_stop(self):
        self.app.click(*centre(PLAY_BUTTON))
        time.sleep(self.rng.uniform(0.2, 3.0))

    def drag_waveform(self):
        x, y, w, h = WAVEFORM
        points = [(x + self.rng.randrange(-20, w + 20), y + self.rng.randrange(5, h - 5))
                  for _ in range(self.rng.randint(2, 6))]
        self.app.drag(points, step_delay=0.03)

    def click_cutoff(self):
        x0, x1, y = CUTOFF_TRACK
        self.app.click(self.rng.randint(x0, x1), y)

    def volume_knob(self):
        kx, ky, kw, kh = VOLUME_KNOB
        start = (kx + self.rng.randrange(5, kw - 5), ky + self.rng.randrange(5, kh - 5))
        if self.rng.random() < 0.5:
            self.app.click(*start)
        else:
            dy = self.rng.randint(-120, 120)
            self.app.drag([start, (start[0], start[1] + dy // 2), (start[0], start[1] + dy)], step_delay=0.03)

    def change_filter(self):
        index = self.rng.randrange(len(FILTERS))
        self.app.choose_filter(index, FILTERS[index])

    def cancel_load(self):
        self.app.cancel_dialog(self.app.open_dialog()[0])

    def load_twice(self):
        self.app.click(*centre(LOAD_BUTTON))
        time.sleep(self.rng.uniform(0.0, 0.3))
        self.app.open_dialog()
        time.sleep(1.0)
        dialogs = find_windows(f"^{CHOOSER_TITLE}$")
        if len(dialogs) != 1:
            raise Failure(f"clicking Load twice opened {len(dialogs)} file dialogs ({self.app.screenshot('two-dialogs').path})")
        self.app.cancel_dialog(dialogs[0])

    ACTIONS = [("load", load, 5), ("play-stop", play_stop, 5), ("drag-waveform", drag_waveform, 4),
               ("click-cutoff", click_cutoff, 3), ("volume-knob", volume_knob, 3), ("filter", change_filter, 2),
               ("cancel-dialog", cancel_load, 1), ("load-twice", load_twice, 1)]
    NEEDS_NO_BOX = {"load", "cancel-dialog", "load-twice", "filter"}

    def act(self):
        names = [a[0] for a in self.ACTIONS]
        name = self.rng.choices(names, weights=[a[2] for a in self.ACTIONS])[0]
        # The error box is modal: dialogs and menus only open once it is gone.
        if name in self.NEEDS_NO_BOX or self.rng.random() < 0.3:
            self.dismiss_error_box()
        dict((a[0], a[1]) for a in self.ACTIONS)[name](self)
        self.actions[name] += 1
        self.app.check_alive()

    def sample(self, started):
        rss = status_kb(self.app.pid)
        if rss is None:
            raise Failure(f"no VmRSS in /proc/{self.app.pid}/status")
        self.samples.append((time.monotonic() - started, rss))

    def responsive(self):
        """Something only a live message thread does: the filter menu opens and closes on a click."""
        self.dismiss_error_box()
        self.change_filter()
        self.actions["filter"] += 1

    # -- the run ---------------------------------------------------------------------------------

    def run(self):
        self.make_files()
        self.app = self.s.app()
        started = time.monotonic()
        end = started + 60.0 * self.minutes
        next_sample = started
        while time.monotonic() < end:
            if time.monotonic() >= next_sample:
                self.responsive()
                self.sample(started)
                note(f"{sum(self.actions.values())} actions, RSS {self.samples[-1][1] / 1024:.1f} MB")
                next_sample += SAMPLE_INTERVAL
            self.act()
        self.sample(started)
        ran = (time.monotonic() - started) / 60.0
        self.report(ran)
        self.check_memory()
        return self.final_playback(ran)

    def report(self, ran):
        rss = [kb for _, kb in self.samples]
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.actions.items()))
        print(f"soak: {sum(self.actions.values())} actions in {ran:.1f} min (seed {self.seed}): {kinds}")
        print(f"soak: {len(self.tried)} different files tried ({self.loaded} loads played, "
              f"{self.refused} refused with the error box)")
        print(f"soak: RSS first {rss[0] / 1024:.1f} MB, last {rss[-1] / 1024:.1f} MB, max {max(rss) / 1024:.1f} MB "
              f"({len(rss)} samples)")
        assertions = [line for line in self.app.log_text().splitlines() if "JUCE Assertion failure" in line]
        if assertions:
            print(f"soak: {len(assertions)} JUCE assertion(s) logged, e.g. {assertions[0]}")
        sys.stdout.flush()

    def check_memory(self):
        settled = [kb for t, kb in self.samples if t >= 60.0]
        if len(settled) >= 2 and settled[-1] - settled[0] > RSS_GROWTH_LIMIT_KB:
            raise Failure(f"resident memory grew from {settled[0] / 1024:.1f} MB after the first minute to "
                          f"{settled[-1] / 1024:.1f} MB (limit +{RSS_GROWTH_LIMIT_KB // 1024} MB)")

    def final_playback(self, ran):
        """The start-up settings back, then a known WAV must play exactly as computed."""
        app, s = self.app, self.s
        self.dismiss_error_box()
        # Stop whatever plays: the Play/Stop button shows which.
        shot = app.screenshot("before-final", PLAY_BUTTON)
        if is_orange(app.button_look(shot)):
            app.click(*centre(PLAY_BUTTON))
            app.wait_for_button(False, 5, "stopped")
        app.choose_filter(0, FILTERS[0])
        app.type_cutoff(20000)
        # The knob turns by the angle of the pointer about its centre (its top is half way): round
        # clockwise from the right, and past its end, where it stays at 100.
        kx, ky = centre(VOLUME_KNOB)
        arc = [math.radians(angle) for angle in range(90, 181, 5)]
        app.drag([(round(kx + 25 * math.sin(a)), round(ky - 25 * math.cos(a))) for a in arc], step_delay=0.03)
        app.park_pointer()
        path = s.write("final.wav", music(3.0, 1), "-b", "16")
        reference = filtered(s.decode(path), "lowpass", 20000.0)
        app.choose_file(path)
        app.dialog_finished()
        if self.error_boxes():
            raise Failure(f"the known WAV was refused after the soak ({app.screenshot('final-refused').path})")
        recording = play_to_end(app, s, path, 3.0, "final")
        result = check_sound(recording, reference, "the known WAV after the soak, start-up settings",
                                 where=f" (recording {s.file('final.raw')})")
        status, _ = app.close()
        if status != 0:
            raise Failure(f"exit status {status} after closing (log {app.log_path})")
        if "Leaked objects" in app.log_text():
            raise Failure(f"leak report on exit: {app.log_tail(12)} (log {app.log_path})")
        rss = [kb for _, kb in self.samples]
        return (f"{sum(self.actions.values())} actions in {ran:.1f} min, {len(self.tried)} files, "
                f"RSS {rss[0] / 1024:.1f}/{rss[-1] / 1024:.1f}/{max(rss) / 1024:.1f} MB first/last/max; "
                f"final playback {result}; exit 0, no leaks")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=None, help="the random actions' seed (default: from the clock)")
    parser.add_argument("--app", required=True, help="the Ardavel binary")
    parser.add_argument("--close-tool", required=True, help="the close_window tool")
    args = parser.parse_args()
    args.scenario = "soak"
    seed = args.seed if args.seed is not None else int(time.time()) % 100000

    if not desktop_ready():
        return 1
    scenario = Scenario(args)
    soak = Soak(scenario, args.minutes, seed)
    passed = False
    try:
        summary = soak.run()
        passed = True
        print(f"PASS soak: {summary}")
    except (Failure, subprocess.TimeoutExpired) as failure:
        app = soak.app
        if app is not None and app.process is not None and app.process.poll() is not None:
            what = f"crash: Ardavel ended with status {app.process.returncode} ({app.log_tail()})"
        elif isinstance(failure, subprocess.TimeoutExpired):
            what = f"hang: a helper command timed out: {failure}"
        else:
            what = str(failure)
        if soak.actions:
            what += f" [after {sum(soak.actions.values())} actions, seed {seed}: {dict(soak.actions)}]"
        print(f"FAIL soak: {what}")
        print(f"(screenshots, recordings and the app log are kept in {scenario.work})")
    finally:
        scenario.cleanup(passed)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
