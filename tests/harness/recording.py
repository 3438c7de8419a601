"""The sound server: what its sink plays, recorded from the sink's monitor (into a file, or in
memory with each sample's time), and what the server tells about its streams, its sink and its
log."""

import bisect
import json
import os
import subprocess
import threading
import time

import numpy as np

from harness.common import Failure, die_with_harness, run, wait_for

# The sink's rate: what is recorded from it, and the rate the test files are made at.
RATE = 44100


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


class ServerLog:
    """What the private sound server of scripts/with-desktop logs from the moment this is made on:
    the underruns of the streams it plays (a block came too late) and the playback streams it
    opens on the sink. Nothing is known when the server is another one.

    PulseAudio logs every underrun of a stream. PipeWire logs two kinds, each at most once per 2 s
    with the count of those left out ("N events suppressed") before the next one it logs: a
    PulseAudio client's stream that ran dry in pipewire-pulse ("UNDERFLOW"), and a client of the
    graph whose cycle was not done in time ("client too slow!", from which the count of those left
    out is not logged at the server's level). The recorders' own (parec) are not the program's."""

    LOGS = {"pulseaudio": ("sound-server.log",), "pipewire": ("pipewire.log", "pipewire-pulse.log")}

    def __init__(self):
        home = os.environ.get("ARDAVEL_DESKTOP_HOME")
        self.kind = os.environ.get("ARDAVEL_SOUND_SERVER", "pipewire")
        self.paths = [os.path.join(home, name) for name in self.LOGS.get(self.kind, ())] if home else []
        self.offsets = {path: os.path.getsize(path) for path in self.paths if os.path.exists(path)}

    def underruns(self, count):
        """A count of underruns as told: on PipeWire one logged stands for one or more in 2 s."""
        return f"{count} underrun(s)" + (" (PipeWire logs at most one each 2 s)" if self.kind == "pipewire" and count else "")

    def _lines(self, path):
        with open(path, errors="replace") as f:
            if os.path.getsize(path) >= self.offsets[path]:
                f.seek(self.offsets[path])  # else a restarted server began a new log
            return f.read().splitlines()

    def since(self):
        """(underruns, streams opened) since this was made, or None without the server's log."""
        if not self.offsets or not all(os.path.exists(path) for path in self.offsets):
            return None
        if self.kind == "pipewire":
            return self._pipewire(*(self._lines(path) for path in self.paths))
        lines = self._lines(self.paths[0])
        # The server notes the end of an underrun once per rewind it asks for: lines less than
        # 50 ms apart are one underrun.
        underruns, last = 0, None
        for text in lines:
            if "end of underrun" in text:
                stamp = float(text[1:text.index("|")])
                if last is None or stamp - last > 0.05:
                    underruns += 1
                last = stamp
        return underruns, sum("Created input" in text for text in lines)

    @staticmethod
    def _pipewire(graph, pulse):
        underruns, left_out = 0, 0
        for text in pulse:
            words = text.split("| ", 1)[-1].split("] ", 1)[-1].split()
            if len(words) >= 3 and words[1:3] == ["events", "suppressed"]:
                left_out = int(words[0])  # counts toward the line logged next, if it is one of these
                continue
            if "UNDERFLOW" in text and not text.split("] ", 2)[-1].startswith("[parec]"):
                underruns += 1 + left_out
            left_out = 0
        # A stream opened on the sink is a node linked to it ("(node.port -> ...) (name) -> (capture)"),
        # counted once for each time a node of that id was made.
        made, opened = {}, set()
        for text in graph:
            if "client too slow!" in text and "(parec-" not in text:
                underruns += 1
            elif ") creating -> " in text:
                node = text[:text.rindex(") creating")].rsplit("-", 1)[-1]
                made[node] = made.get(node, 0) + 1
            elif "pw_context_create_link()" in text and text.endswith("-> (capture)"):
                node = text.split("] (", 1)[1].split(".", 1)[0]
                opened.add((node, made.get(node, 0)))
        return underruns, len(opened)


class Recorder:
    """Records exactly what the sound card plays: the null sink's monitor, float32 stereo."""

    def __init__(self, path):
        self.path = path
        self.server = ServerLog()
        self.server_events = None
        self.process = subprocess.Popen(["parec", "-d", "capture.monitor", "--format=float32le",
                                         f"--rate={RATE}", "--channels=2", "--latency-msec=20",
                                         "--raw", path], stderr=subprocess.DEVNULL, preexec_fn=die_with_harness)
        if not wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 5):
            self.process.kill()
            raise Failure("parec recorded nothing from capture.monitor within 5 s (is the null sink running?)")

    def stop(self):
        time.sleep(0.2)  # let the last buffered block reach the file
        self.process.terminate()
        self.process.wait(timeout=10)
        self.server_events = self.server.since()
        data = np.fromfile(self.path, dtype="<f4")
        return data[:len(data) // 2 * 2].reshape(-1, 2)

    def server_note(self, gaps):
        """Whose the gaps in this recording are, as far as the sound server can tell."""
        if self.server_events is None:
            return ""
        underruns, streams = self.server_events
        if underruns == 0 and streams == 0:
            return ("; the sound server had every block in time: the silence was in the program's blocks, "
                    "or was made after the server" if gaps else "")
        return (f"; the sound server logged {self.server.underruns(underruns)} of the program's stream and opened "
                f"{streams} new stream(s) for it")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()


def server_headroom(pid, samples=5):
    """How much of the program's sound the sound server holds queued ahead of what is heard
    (seconds, the median of a few looks), or None when the server has no stream of the program's.
    The program's stream runs dry, and a gap is heard, when the threads between the program and
    the server stall for longer than this. PulseAudio tells what a stream holds ("Buffer Latency");
    PipeWire's PulseAudio server tells 0 there, so PipeWire's own nodes are read instead
    (`pipewire_headroom`)."""
    found = []
    for _ in range(samples):
        if "on PipeWire" in run(["pactl", "info"]):
            found.append(pipewire_headroom(pid))
        else:
            text = run(["pactl", "list", "sink-inputs"], timeout=10)
            for block in text.split("Sink Input #")[1:]:
                if f'application.process.id = "{pid}"' in block and "Buffer Latency:" in block:
                    found.append(int(block.split("Buffer Latency:")[1].split()[0]) / 1e6)
        time.sleep(0.1)
    found = [held for held in found if held is not None]
    return float(np.median(found)) if found else None


def pipewire_headroom(pid):
    """What PipeWire keeps of a process's playback stream, in seconds (None without one): of a
    PulseAudio client's, the target length that pipewire-pulse asks the client to keep filled
    (pulse.attr.tlength, bytes, on its node); of a client of the graph's own, the quantum the
    client asked for (node.latency), which is all it has ready ahead of the next cycle."""
    objects = json.loads(run(["pw-dump"]))
    props = {o["id"]: o["info"]["props"] for o in objects if o.get("info") and "props" in o["info"]}
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
               and str(props[o["id"]].get("application.process.id")) == str(pid)}
    for o in objects:
        node = props.get(o["id"], {})
        if (o.get("type") == "PipeWire:Interface:Node" and node.get("media.class") == "Stream/Output/Audio"
                and (node.get("client.id") in clients or str(node.get("application.process.id")) == str(pid))):
            formats = [f for f in o["info"].get("params", {}).get("Format", []) if "channels" in f]
            if "pulse.attr.tlength" in node and formats:
                # The client's own format: S16LE, S24_32LE (in 32 bits), F32LE ...
                name = formats[0]["format"]
                bits = 32 if "_32" in name else int("".join(c for c in name if c.isdigit())[:2])
                frame_bytes = bits // 8 * formats[0]["channels"]
                return node["pulse.attr.tlength"] / (frame_bytes * formats[0]["rate"])
            frames, rate = (int(part) for part in node.get("node.latency", "0/1").split("/"))
            return frames / rate
    return None


def renders_in_the_graph(pid):
    """Whether the process plays through a stream of PipeWire's own (not pipewire-pulse's): its
    blocks are then made in the graph's real-time cycle, with no thread between it and the sink
    that a busy machine could hold back, and a cycle's quantum is all it needs ready ahead."""
    if "on PipeWire" not in run(["pactl", "info"]):
        return False
    objects = json.loads(run(["pw-dump"]))
    props = {o["id"]: o["info"]["props"] for o in objects if o.get("info") and "props" in o["info"]}
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
               and str(props[o["id"]].get("application.process.id")) == str(pid)}
    return any(o.get("type") == "PipeWire:Interface:Node" and props.get(o["id"], {}).get("client.id") in clients
               and props[o["id"]].get("media.class") == "Stream/Output/Audio" and "pulse.attr.tlength" not in props[o["id"]]
               for o in objects)


def sink_state(name="capture"):
    """The state pactl gives the sink: RUNNING, IDLE or SUSPENDED (None when there is no such sink)."""
    for line in run(["pactl", "list", "short", "sinks"]).splitlines():
        fields = line.split("\t")
        if len(fields) >= 5 and fields[1] == name:
            return fields[4]
    return None


def server_suspends_idle_sinks():
    """Whether the sound server suspends a sink that nothing plays to, as a desktop's does: PipeWire's
    session manager always does (after 1 s on the private one); PulseAudio only with
    module-suspend-on-idle (ARDAVEL_SUSPEND_IDLE=1 loads it on the private one)."""
    if "on PipeWire" in run(["pactl", "info"]):
        return True
    return any(line.split("\t")[1:2] == ["module-suspend-on-idle"]
               for line in run(["pactl", "list", "short", "modules"]).splitlines())
