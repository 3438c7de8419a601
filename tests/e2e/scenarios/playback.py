"""What is heard: files played through to their end against their reference, the filter and the
volume, formats and broken files, other rates, 5.1, files over full scale, a close while playing."""

import math
import os
import time

import numpy as np
from scipy import signal

from harness.app import ERROR_TITLE, is_light_green
from harness.common import Failure, centre, run, wait_for
from harness.layout import METER_HEIGHT, METER_TOP, METER_WIDTH, METERS, PLAY_BUTTON, VOLUME_KNOB
from harness.recording import RATE
from harness.reference import (Heard, check_sound, describe_runs, filtered, longest_clean_stretch, music, positions,
                               ramp, rbj_biquad, runs, tone_and_largest_spur)
from harness.scenario import close_and_judge, drop_on_window, play_to_end
from harness.x11 import click_ok, find_windows, hexcolour


def scenario_playback(s):
    """A stereo 44100 Hz WAV played with the start-up settings: low pass 20000 Hz, Q 0.707, volume 100."""
    path = s.write("music.wav", music(3.0, 1), "-b", "16")
    reference = filtered(s.decode(path), "lowpass", 20000.0)
    app = s.app_with(path)
    recording = play_to_end(app, s, path, 3.0, "playback")
    result = check_sound(recording, reference, "playing a stereo WAV with the 20000 Hz low pass at volume 100",
                         where=f" (recording {s.file('playback.raw')})", recorder=s.recorders[-1])
    close_and_judge(app)
    return result


def scenario_filter_and_volume(s):
    """High Pass from the list, 2000 typed as cut-off, the volume knob turned down: the sound follows."""
    # Two octaves up, so that much of the sound lies above the cut-off and stays well above the
    # 16-bit sink's rounding after the high pass.
    path = s.write("music.wav", music(3.0, 2, octave=2), "-b", "16")
    decoded = s.decode(path)
    app = s.app_with(path)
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
    close_and_judge(app)
    startup = Heard(recording, filtered(decoded, "lowpass", 20000.0)).error_db(volume / 100.0)
    return (f"volume {volume} (gain fitted {fitted:.4f}), error energy {err:.1f} dB{heard.dropout_note()}; "
            f"the start-up low pass at that volume would leave {startup:.1f} dB")


def scenario_end_of_file(s):
    """At the end of the file the button turns back to 'Play' and the next Play starts from the beginning."""
    seconds = 2.5
    path = s.write("ramp.wav", ramp(seconds), "-b", "16")
    app = s.app_with(path)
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
    close_and_judge(app)
    return f"first play ended after {took:.2f} s on screen; both plays 0..{seconds} s"


def scenario_rates(s):
    """Files at 48000 and 96000 Hz on the 44100 Hz device: their tone comes out at its level, with
    no image or spur above -110 dBc."""
    seconds, amplitude = 3.0, 0.5
    cases = [(48000, 15000.0), (96000, 997.0)]
    app = s.app()
    results = []
    for rate, frequency in cases:
        t = np.arange(int(seconds * rate)) / rate
        tone = amplitude * np.sin(2 * np.pi * frequency * t)
        name = f"tone-{rate}"
        path = s.write(name + ".wav", np.column_stack([tone, tone]), "-e", "floating-point", "-b", "32", rate=rate)
        app.choose_file(path)
        recording = play_to_end(app, s, path, seconds, name)
        stretch = longest_clean_stretch(recording)
        n = RATE
        if len(stretch) < n:
            raise Failure(f"{rate} Hz file: no second without a dropout was heard "
                          f"(load average {os.getloadavg()[0]:.1f}; recording {s.file(name + '.raw')})")
        # What the chain's start-up 20000 Hz low pass does to the tone.
        b, a = rbj_biquad("lowpass", 20000.0)
        _, response = signal.freqz(b, a, worN=[frequency], fs=RATE)
        expected = amplitude * abs(response[0])
        for channel in range(2):
            level, spur_dbc, spur_hz = tone_and_largest_spur(stretch[:n, channel], frequency)
            level_db = 20.0 * math.log10(level / expected)
            where = f" ({rate} Hz file, channel {channel + 1}, recording {s.file(name + '.raw')})"
            if spur_dbc > -110.0:
                raise Failure(f"a {frequency:.0f} Hz tone came out with a spur at {spur_hz:.0f} Hz at "
                              f"{spur_dbc:.1f} dBc (limit -110 dBc){where}")
            if abs(level_db) > 0.01:
                raise Failure(f"a {frequency:.0f} Hz tone came out {level_db:+.3f} dB from its level (limit 0.01 dB){where}")
        results.append(f"{rate} Hz: largest spur {spur_dbc:.1f} dBc at {spur_hz:.0f} Hz, level {level_db:+.4f} dB")
    close_and_judge(app)
    return "; ".join(results)


def scenario_surround(s):
    """A loud 5.1 WAV folds down to stereo within full scale: a tone at -1 dBFS in each of L, R, C,
    Ls and Rs, the centre and each surround at -3 dB against left and right (a surround on its
    own side), the LFE left out, everything scaled by 1 / (1 + 2 * 0.7071) so that full scale in
    every channel stays within full scale."""
    seconds, rate = 3.0, RATE
    t = np.arange(int(seconds * rate)) / rate
    level = 10.0 ** (-1.0 / 20.0)
    front_left = level * np.sin(2 * np.pi * 441.0 * t)
    front_right = level * np.sin(2 * np.pi * 661.0 * t)
    centre = level * np.sin(2 * np.pi * 997.0 * t)
    left_surround = level * np.sin(2 * np.pi * 1499.0 * t)
    right_surround = level * np.sin(2 * np.pi * 2203.0 * t)
    lfe = level * np.sin(2 * np.pi * 60.0 * t)
    # FL FR FC LFE BL BR, the order of the channel mask (0x3F) ffmpeg writes for "5.1".
    raw = s.file("surround.f32")
    np.column_stack([front_left, front_right, centre, lfe, left_surround, right_surround]).astype("<f4").tofile(raw)
    path = s.file("surround.wav")
    run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(rate), "-ch_layout", "5.1", "-i", raw,
         "-c:a", "pcm_f32le", path], timeout=120, background=True)
    half = math.sqrt(0.5)
    scale = 1.0 + 2.0 * half
    reference = filtered(np.column_stack([front_left + half * (centre + left_surround),
                                          front_right + half * (centre + right_surround)]) / scale,
                         "lowpass", 20000.0)
    app = s.app_with(path)
    recording = play_to_end(app, s, path, seconds, "surround")
    where = f" (recording {s.file('surround.raw')})"
    result = check_sound(recording, reference, "playing a loud 5.1 WAV folded down to stereo", limit_db=-60.0, where=where)
    peak = float(np.max(np.abs(recording)))
    if peak > 1.0:
        raise Failure(f"a 5.1 WAV with every channel within full scale reached {peak:.3f} "
                      f"({20 * math.log10(peak):+.1f} dBFS) at the device{where}")
    close_and_judge(app)
    return f"{result}, peak {peak:.3f} (expected at most {float(np.max(np.abs(reference))):.3f})"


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
        click_ok(boxes[0])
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
    close_and_judge(app)
    return "; ".join(results)


def scenario_close_while_playing(s):
    """Closing the window during playback ends the program cleanly within a few seconds."""
    path = s.write("music.wav", music(20.0, 8), "-b", "16")
    app = s.app_with(path)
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


def over_full_scale(s, name, peak, seconds):
    """A float WAV peaking at `peak`: two tones a side, swelling from a twentieth of the peak to the
    peak over the first half and held there. Written by ffmpeg, which keeps float samples as they
    are (sox clips them to full scale)."""
    t = np.arange(int(seconds * RATE)) / RATE
    swell = np.minimum(1.0, 0.05 + 0.95 * t / (0.5 * seconds))
    tones = np.column_stack([0.6 * np.sin(2 * np.pi * 441.0 * t) + 0.4 * np.sin(2 * np.pi * 1003.0 * t),
                             0.6 * np.sin(2 * np.pi * 661.0 * t + 1.0) + 0.4 * np.sin(2 * np.pi * 1499.0 * t)])
    samples = peak * swell[:, None] * tones / np.abs(tones).max()
    raw = s.file(name + ".f32")
    samples.astype("<f4").tofile(raw)
    path = s.file(name + ".wav")
    run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", raw,
         "-c:a", "pcm_f32le", path], timeout=120, background=True)
    os.remove(raw)
    return path


def meter_level_db(top):
    """The level a meter's bar top at panel row `top` stands for (the bar spans -100 to +3 dB)."""
    bar = METER_TOP + METER_HEIGHT - (METER_TOP + METER_HEIGHT if top is None else top)
    return bar * 103.0 / METER_HEIGHT - 100.0


def scenario_over_full_scale(s):
    """Float WAVs peaking at 8.0 (+18.1 dBFS) and at 500 (+54 dBFS), one chosen in the dialog, one
    dropped: the sink receives each clipped to full scale, as a device would play it, while the
    meters show the file's level over 0 dB."""
    seconds = 4.0
    cases = [(8.0, "peak-8", False), (500.0, "peak-500", True)]
    files = [(peak, name, dropped, over_full_scale(s, name, peak, seconds)) for peak, name, dropped in cases]
    app = s.app()
    problems, results = [], []
    for peak, name, dropped, path in files:
        decoded = s.decode(path)
        if abs(np.abs(decoded).max() - peak) > 1e-3 * peak:
            raise Failure(f"the test file {path} decodes with peak {np.abs(decoded).max():.4f}, not {peak}")
        if dropped:
            drop_on_window(s, app, path)
            time.sleep(1.0)
        else:
            app.choose_file(path)
        recorder = s.record(name + ".raw")
        app.press_play(name + "-playing")
        # In the second half the file is held at its peak: every meter is over +3 dB, full height.
        time.sleep(0.6 * seconds)
        full = METER_TOP
        tops = {}
        deadline = time.monotonic() + 0.3 * seconds
        while True:
            shot = app.screenshot(name + "-meters")
            tops = {meter: shot.top_of_bar(x + METER_WIDTH // 2, METER_TOP, METER_TOP + METER_HEIGHT)
                    for meter, x in METERS.items()}
            if all(top is not None and top <= full + 1 for top in tops.values()) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for meter, top in tops.items():
            if top is None or top > full + 1:
                problems.append(f"playing the file peaking at {peak:g} ({20 * math.log10(peak):+.1f} dBFS), the {meter} "
                                f"meter's bar top is at y={top} ({meter_level_db(top):+.1f} dB), not full height at "
                                f"y={full} (+3 dB or more) ({shot.path})")
        app.wait_for_button(False, seconds + 5, name + "-ended")
        recording = recorder.stop()
        where = f" (recording {recorder.path})"
        loudest = float(np.max(np.abs(recording))) if np.isfinite(recording).all() else math.inf
        if not loudest <= 1.0:
            problems.append(f"the file peaking at {peak:g} reached the sink at {loudest:.4g} "
                            f"({20 * math.log10(loudest):+.1f} dBFS), over full scale{where}")
        # The chain's start-up 20000 Hz low pass, then the clip a device would make.
        reference = np.clip(filtered(decoded, "lowpass", 20000.0), -1.0, 1.0)
        heard = Heard(recording, reference)
        heard.server_note = recorder.server_note(heard.gaps)
        heard.check_whole(f"the file peaking at {peak:g}", where)
        err = heard.error_db()
        if err > -60.0:
            problems.append(f"the file peaking at {peak:g} was heard {err:.1f} dB of error energy away from the file "
                            f"clipped to full scale (limit -60 dB){heard.dropout_note()}{where}")
        clipped = float(np.mean(np.abs(reference) >= 1.0))
        results.append(f"{peak:g}: sink peak {loudest:.6f}, error against the clipped file {err:.1f} dB "
                       f"({100 * clipped:.1f}% of samples clipped){heard.dropout_note()}, meter tops at y="
                       + ", ".join(str(top) for top in tops.values()))
    close_and_judge(app, problems, f"files in {s.work}")
    return "; ".join(results)
