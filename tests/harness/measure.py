"""What the program costs, from /proc (CPU per process and thread, memory), and when things
happen: the measurements' binary, test audio and desktop, and a Play click timed to its sound."""

import os
import statistics
import sys
import time

from harness import layout
from harness.app import App
from harness.common import ROOT, centre, run
from harness.recording import RATE, TimedMonitor
from harness.reference import first_heard
from harness.x11 import fake_click

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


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


def ms(seconds):
    return None if seconds is None else 1000.0 * seconds


def play_click_to_sound(app):
    """Clicks Play with a recording of the sink's monitor running from before the click: how long
    after the click the sound was first heard (seconds), or None if nothing was within a second."""
    monitor = TimedMonitor(rate=RATE, latency_ms=5)
    try:
        time.sleep(0.5)
        mark = monitor.frames()
        clicked = fake_click(*app.screen(*centre(layout.PLAY_BUTTON)))
        time.sleep(1.0)
        first = first_heard(monitor, mark)
        return None if first is None else monitor.time_of(first)[0] - clicked
    finally:
        monitor.stop()
