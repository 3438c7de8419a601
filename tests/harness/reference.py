"""Figures computed here, independent of the program: the filters it should apply, test signals,
and the analysis of a recording against what should have been heard (alignment around dropouts,
error energy, positions in a ramp, tones and spurs)."""

import math
import os

import numpy as np
from scipy import signal

from harness.common import Failure
from harness.recording import RATE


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
        self.server_note = ""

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
                f"(load average {os.getloadavg()[0]:.1f}){self.server_note}")

    def check_whole(self, what, where):
        # One dropout on a busy machine is tolerated (and reported); more than a tenth of the file is not.
        if self.lost > 0.1 * self.reference_seconds:
            raise Failure(f"{what}: the sound dropped out for {1000 * self.lost:.0f} ms in {len(self.gaps)} gap(s), "
                          f"more than a tenth of the file (load average {os.getloadavg()[0]:.1f}){where}")
        if self.coverage < 0.9:
            raise Failure(f"{what}: only {100 * self.coverage:.0f}% of the file was heard{self.dropout_note()}{where}")


def check_sound(recording, reference, what, limit_db=-60.0, where="", recorder=None):
    heard = Heard(recording, reference)
    if recorder is not None:
        heard.server_note = recorder.server_note(heard.gaps)
    heard.check_whole(what, where)
    err = heard.error_db()
    if err > limit_db:
        raise Failure(f"{what}: the recording differs from the expected sound by {err:.1f} dB of error energy "
                      f"(limit {limit_db:.0f} dB){heard.dropout_note()}{where}")
    return f"error energy {err:.1f} dB{heard.dropout_note()}"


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


def longest_clean_stretch(recording):
    """The longest part of the heard sound between dropouts, without its first and last 0.2 s."""
    span = active_span(recording)
    if span is None:
        raise Failure("nothing was heard: the recording is silent")
    bounds = [span[0]] + [x for start, length in dropouts(recording) for x in (start, start + length)] + [span[1]]
    a, b = max(zip(bounds[::2], bounds[1::2]), key=lambda ab: ab[1] - ab[0])
    margin = int(0.2 * RATE)
    return recording[a + margin:b - margin]


def tone_and_largest_spur(samples, frequency):
    """The tone's amplitude and the largest other component relative to it (dBc), through a Kaiser
    window whose side lobes lie far below what is measured. Takes one second of samples."""
    n = len(samples)
    window = signal.windows.kaiser(n, 20.0)
    spectrum = np.abs(np.fft.rfft(samples * window))
    bin_hz = RATE / n
    tone_bin = int(round(frequency / bin_hz))
    near = slice(max(0, tone_bin - 12), tone_bin + 13)
    tone_peak = spectrum[near].max()
    others = spectrum.copy()
    others[near] = 0.0
    others[:int(20.0 / bin_hz) + 12] = 0.0  # below 20 Hz: the fade of the window's own DC lobe
    spur_bin = int(np.argmax(others))
    # One second analysed: every whole-hertz tone falls on a bin, so its amplitude is exact.
    amplitude = 2.0 * spectrum[tone_bin] / window.sum()
    return amplitude, 20.0 * math.log10(others[spur_bin] / tone_peak), spur_bin * bin_hz


HEARD_LEVEL = 1e-3  # -60 dBFS: above it a sample is heard, below it Stop is silent


def first_heard(monitor, mark):
    """The first frame from `mark` on that is heard, or None."""
    loud = np.flatnonzero(np.abs(monitor.samples(mark)).max(axis=1) > HEARD_LEVEL)
    return mark + int(loud[0]) if len(loud) else None


def last_heard(monitor, mark):
    loud = np.flatnonzero(np.abs(monitor.samples(mark)).max(axis=1) > HEARD_LEVEL)
    return mark + int(loud[-1]) if len(loud) else None


def edges_inside_pixel_pairs(pixels, step=60):
    """Strong horizontal steps in brightness: (those between the two columns of one logical
    pixel, all). A 1x drawing enlarged has none of the first kind; text drawn at 2x has many."""
    grey = pixels.astype(int).sum(axis=2) / 3
    steps = np.abs(np.diff(grey, axis=1)) > step
    return int(steps[:, 0::2].sum()), int(steps.sum())
