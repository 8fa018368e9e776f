#!/usr/bin/env python3
"""The picture's beat against the audible beat, live: plays songs of the corpus into the sound
server while the desktop window listens, and scores the beats of the window's trace against the
songs' true beat grids on one clock.

Two paths: `system` (the window captures the default output's monitor, `--source system`) and
`cast` (`velqa cast` sends that output over a LAN stream on loopback; the window receives it
with `--source ws://...` and plays it into an output of its own). A recorder on the monitor of
the output the listener hears (the default output for `system`, the window's own output for
`cast`) stamps every block it reads with the monotonic clock less the server's reported latency,
so each recorded sample has the time it sounded; the song is found in the recording, which puts
its true beats on that clock. The window's trace gives the monotonic time of every frame
(`mono`); a picture beat is a frame where the beat count advances, seen when the next frame
starts (one refresh after it was stepped, as the window assumes when it leads the beat).

Per song and path: beat F (±70 ms, from 5 s into the song to its end) and the median offset of
the matched picture beats (picture minus sound). With --check the exit status says whether every
run reached F >= 0.9 and |median offset| <= 15 ms; without it, whether every run was scored with
the window's tempo right (within 4 %, as the offline benchmark counts it). Exit 77: what it
needs is missing.

Needs DISPLAY, PULSE_SERVER, pacat, pactl, sox, unshare (a network namespace of its own, so the
cast and the window talk only over its loopback) and libpulse-simple.

Songs missing from SONG_DIR are rendered there first (tools/songgen.py: needs fluidsynth and a
General MIDI soundfont). --seconds plays only the start of each song.

usage: live_beats.py VELQA SONG_DIR [--paths system,cast] [--songs NAME,...] [--seconds S]
                     [--check] [--figures FILE]
"""

import argparse
import array
import ctypes
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import truth_bench  # noqa: E402  (the scoring the offline benchmark uses)

RATE = 48000
BLOCK = 480  # frames per recorder read: 10 ms
MIN_F = 0.9
MAX_OFFSET = 0.015
DEFAULT_SONGS = ["backbeat_120", "fills_110"]
SKIP = 77


# --- Recording with monotonic stamps ---


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32),
                ("channels", ctypes.c_uint8)]


class BufferAttr(ctypes.Structure):
    _fields_ = [("maxlength", ctypes.c_uint32), ("tlength", ctypes.c_uint32),
                ("prebuf", ctypes.c_uint32), ("minreq", ctypes.c_uint32),
                ("fragsize", ctypes.c_uint32)]


PA_SAMPLE_FLOAT32LE = 5
PA_STREAM_RECORD = 2


def load_pulse_simple():
    try:
        lib = ctypes.CDLL("libpulse-simple.so.0")
    except OSError:
        return None
    lib.pa_simple_new.restype = ctypes.c_void_p
    lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.POINTER(SampleSpec), ctypes.c_void_p,
                                  ctypes.POINTER(BufferAttr), ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                   ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_get_latency.restype = ctypes.c_uint64
    lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_free.argtypes = [ctypes.c_void_p]
    return lib


class Recorder:
    """Records one channel of a monitor source in a thread for at most `seconds`, stamping each
    block: the sample after a block was recorded at (monotonic time after the read) less (the
    stream's latency then)."""

    def __init__(self, lib, device, seconds):
        self.lib, self.device, self.seconds = lib, device, seconds
        self.samples = array.array("f")
        self.stamps = []  # (samples so far, monotonic time that sample sounded)
        self.error = None
        self.stop = threading.Event()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        self.ready.wait(10)

    def run(self):
        err = ctypes.c_int(0)
        sample_format = SampleSpec(PA_SAMPLE_FLOAT32LE, RATE, 2)
        attr = BufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, BLOCK * 8)
        s = self.lib.pa_simple_new(None, b"velqa live beats", PA_STREAM_RECORD,
                                   self.device.encode(), b"monitor", ctypes.byref(sample_format), None,
                                   ctypes.byref(attr), ctypes.byref(err))
        self.ready.set()
        if not s:
            self.error = "cannot record %s (error %d)" % (self.device, err.value)
            return
        buf = (ctypes.c_float * (BLOCK * 2))()
        try:
            for _ in range(int(self.seconds * RATE / BLOCK)):
                if self.stop.is_set():
                    break
                if self.lib.pa_simple_read(s, buf, ctypes.sizeof(buf), ctypes.byref(err)) < 0:
                    self.error = "recording failed (error %d)" % err.value
                    break
                now = time.monotonic()
                lat = self.lib.pa_simple_get_latency(s, ctypes.byref(err)) / 1e6
                self.samples.extend(buf[0::2])
                self.stamps.append((len(self.samples), now - lat))
        finally:
            self.lib.pa_simple_free(s)

    def finish(self):
        self.stop.set()
        self.thread.join(5)

    def time_of_sample0(self):
        """The monotonic time the first recorded sample sounded (the median over the blocks)."""
        if len(self.stamps) < 10:
            return None
        v = sorted(t - n / RATE for n, t in self.stamps)
        return statistics.median(v), v[len(v) * 9 // 10] - v[len(v) // 10]


def find_song(rec, song, threshold=0.01, search=96):
    """The recording's index of the song's first sample: the first sample over `threshold` in
    each, refined by correlation within ±2 ms around it. (index, normalised correlation) or
    None when the song is not in the recording."""
    s0 = next((i for i, x in enumerate(song) if abs(x) > threshold), None)
    r0 = next((i for i, x in enumerate(rec) if abs(x) > threshold), None)
    if s0 is None or r0 is None:
        return None
    n = min(4800, len(song) - s0)
    a = song[max(0, s0 - 200):s0 + n]
    base = s0 - len(song[max(0, s0 - 200):s0])
    best = None
    for d in range(-search, search + 1):
        lag = r0 - s0 + d
        if base + lag < 0 or base + lag + len(a) > len(rec):
            continue
        b = rec[base + lag:base + lag + len(a)]
        c = sum(x * y for x, y in zip(a, b))
        if best is None or c > best[1]:
            best = (lag, c, b)
    if best is None:
        return None
    lag, c, b = best
    na = sum(x * x for x in a) ** 0.5
    nb = sum(x * x for x in b) ** 0.5
    return lag, (c / (na * nb) if na and nb else 0.0)


def song_start(recorder, song):
    """(monotonic time the song's first sample sounded, correlation, clock spread in s), or
    None when the song is not in the recording."""
    zero = recorder.time_of_sample0()
    found = find_song(recorder.samples, song)
    if zero is None or found is None:
        return None
    return zero[0] + found[0] / RATE, found[1], zero[1]


def default_monitor():
    return subprocess.run(["pactl", "get-default-sink"], stdout=subprocess.PIPE, text=True,
                          timeout=10).stdout.strip() + ".monitor"


# --- The window's trace ---


def read_trace(path):
    rows = []
    with open(path) as f:
        for line in f:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("mono") is not None:
                rows.append(j)
    return rows


def picture_beats(rows):
    """Monotonic times the picture's beats are seen: frames where the beat count advances, seen
    when the next frame is stepped. The count is the beat phase unwrapped (`beatIndex` also
    jumps when the bar line moves); like the grid's own, it only moves up, so a phase correction
    back across a beat does not fire that beat twice."""
    out = []
    pos = top = None
    for r, nxt in zip(rows, rows[1:]):
        p = r.get("beatPhase")
        if p is None or not r.get("bpm"):
            pos = top = None
            continue
        if pos is None:
            pos = top = p
            continue
        d = (p - pos) % 1.0
        pos += d - 1.0 if d > 0.5 else d
        if math.floor(pos) > math.floor(top):
            out.append(nxt["mono"])
        top = max(top, pos)
    return out


# --- One run ---


def wait_for(pred, seconds, step=0.1):
    for _ in range(int(seconds / step)):
        if pred():
            return True
        time.sleep(step)
    return pred()


def frames_after(path, seconds):
    """True once the trace holds `seconds` of frames."""
    try:
        rows = read_trace(path)
    except OSError:
        return False
    return len(rows) > 1 and rows[-1]["mono"] - rows[0]["mono"] >= seconds


def kill(p, sig=None):
    if p and p.poll() is None:
        p.send_signal(sig) if sig else p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def run_one(velqa, path, song, truth, lib, tmp, log, limit):
    """Plays one song (its first `limit` seconds, when given) on one path; returns a dict of
    figures (or with 'error')."""
    raw = os.path.join(tmp, truth["name"] + ".raw")
    if not os.path.exists(raw):
        trim = ["trim", "0", str(limit)] if limit else []
        subprocess.run(["sox", song, "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                        str(RATE), "-c", "2", raw] + trim, check=True, timeout=120)
    played = array.array("f")
    with open(raw, "rb") as f:
        played.frombytes(f.read())
    left = played[0::2]
    seconds = len(left) / RATE
    trace = os.path.join(tmp, "%s-%s.jsonl" % (path, truth["name"]))
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(dir=tmp)
    env["XDG_CONFIG_HOME"] = tempfile.mkdtemp(dir=tmp)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    procs = []
    module = None
    out = {"path": path, "song": truth["name"]}
    try:
        sender = None
        if path == "system":
            monitor = default_monitor()
            window_cmd = [velqa, "--source", "system"]
        else:
            module = subprocess.run(
                ["pactl", "load-module", "module-null-sink", "sink_name=velqa_live_beats_out",
                 "format=float32le", "rate=48000", "channels=2", "norewinds=1"],
                stdout=subprocess.PIPE, text=True, timeout=10).stdout.strip() or None
            if not module:
                return dict(out, error="cannot add the window's output")
            monitor = "velqa_live_beats_out.monitor"
            env["PULSE_SINK"] = "velqa_live_beats_out"
            with open(os.path.join(tmp, "cast.out"), "w") as cast_out:
                caster = subprocess.Popen(
                    ["timeout", "300", velqa, "cast", "--secure", "--port", "0"],
                    stdout=cast_out, stderr=log)
            procs.append(caster)
            info = {}

            def cast_record():
                try:
                    with open(os.path.join(tmp, "cast.out")) as f:
                        info.update(json.loads(f.readline()))
                    return "port" in info
                except (OSError, ValueError):
                    return False
            if not wait_for(cast_record, 10):
                return dict(out, error="the cast printed no record")
            window_cmd = [velqa, "--source",
                          "ws://127.0.0.1:%d/?token=%s" % (info["port"], info["token"])]
        recorder = Recorder(lib, monitor, seconds + 60)
        recorder.start()
        if recorder.error:
            return dict(out, error=recorder.error)
        if path == "cast":
            # The sender's sound too, for the offset against what the caster heard.
            sender = Recorder(lib, default_monitor(), seconds + 60)
            sender.start()
        window = subprocess.Popen(["timeout", "300"] + window_cmd +
                                  ["--world", "deep-bass", "--trace", trace],
                                  stdout=log, stderr=log, env=env)
        procs.append(window)
        # The window runs and its source is connected before the song starts.
        if not wait_for(lambda: frames_after(trace, 3.0), 30):
            return dict(out, error="the window wrote no frames")
        player = subprocess.Popen(
            ["timeout", str(int(seconds + 30)), "pacat", "--playback", "--raw",
             "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=50", raw],
            stdout=log, stderr=log)
        procs.append(player)
        try:
            player.wait(seconds + 30)
        except subprocess.TimeoutExpired:
            pass
        time.sleep(1.0)
        kill(window)
        recorder.finish()
        if sender:
            sender.finish()
        if recorder.error:
            return dict(out, error=recorder.error)
    finally:
        for p in reversed(procs):
            kill(p, 2)  # SIGINT: the caster stops as a user would stop it
        if module:
            subprocess.run(["pactl", "unload-module", module], timeout=10,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    found = song_start(recorder, left)
    if found is None:
        return dict(out, error="the song was not found in the recording")
    start, corr, spread = found
    rows = read_trace(trace)
    seen = picture_beats(rows)
    beats = [b - start for b in seen]
    truth = dict(truth)
    truth["excluded"] = [[seconds - 0.5, 1e9]]  # the window may end before the song's last beat
    f = truth_bench.f_measure(truth["beats"], beats, truth)
    offset = truth_bench.median_offset(truth["beats"], beats, truth)
    if sender:
        at_sender = song_start(sender, left)
        if at_sender:
            off = truth_bench.median_offset(truth["beats"], [b - at_sender[0] for b in seen], truth)
            out["senderOffsetMs"] = None if off is None else 1000 * off
            out["senderToWindowMs"] = 1000 * (start - at_sender[0])
    bpms = [r["bpm"] for r in rows if r.get("bpm") and r["mono"] >= start + 5]
    # How far ahead the window showed its beats: its reckoning of the input path's latency.
    leads = [r["lead"] for r in rows if r.get("lead") is not None and r["mono"] >= start + 5]
    gaps = [b["mono"] - a["mono"] for a, b in zip(rows, rows[1:])]
    # The offset over the first and the second half of the scored beats: a drift between them
    # is a tempo error, a constant one a latency error.
    pairs = truth_bench.match([b for b in truth["beats"] if truth_bench.in_window(b, truth)],
                              [b for b in beats if truth_bench.in_window(b, truth)])
    halves = [pairs[:len(pairs) // 2], pairs[len(pairs) // 2:]]
    errs = sorted(e - t for e, t in pairs)
    out["halvesMs"] = [round(1000 * statistics.median(e - t for e, t in h), 1) if h else None
                       for h in halves]
    out.update({"F": f, "offsetMs": None if offset is None else 1000 * offset,
                "offsetSpreadMs": [round(1000 * errs[len(errs) // 10], 1),
                                   round(1000 * errs[len(errs) * 9 // 10], 1)] if errs else None,
                "frameMs": 1000 * statistics.median(gaps) if gaps else None,
                "correlation": corr, "clockSpreadMs": 1000 * spread,
                "bpm": statistics.median(bpms) if bpms else None, "truthBpm": truth.get("bpm"),
                "leadMs": round(1000 * statistics.median(leads), 1) if leads else None,
                "pictureBeats": len([b for b in beats if 5 <= b <= seconds])})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("velqa")
    ap.add_argument("songs_dir")
    ap.add_argument("--paths", default="system,cast")
    ap.add_argument("--songs", default=",".join(DEFAULT_SONGS))
    ap.add_argument("--seconds", type=float, help="play only the first S seconds of each song")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--figures", help="also write the figures to FILE (truth_bench.py --live)")
    ap.add_argument("--netns", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.netns:
        for tool in ("pacat", "pactl", "sox", "unshare", "timeout"):
            if not shutil.which(tool):
                print("no %s: skipped" % tool)
                return SKIP
        if not os.environ.get("DISPLAY") or not os.environ.get("PULSE_SERVER"):
            print("no display or no test sound server: skipped")
            return SKIP
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode:
            print("cannot make a network namespace: skipped")
            return SKIP
        # Everything runs in a network namespace with only loopback: the cast's advertisement
        # and server never reach a real network.
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                               "--netns"] + sys.argv[1:], timeout=1500).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    lib = load_pulse_simple()
    if lib is None:
        print("no libpulse-simple: skipped")
        return SKIP
    velqa = os.path.abspath(args.velqa)
    names = args.songs.split(",")
    missing = [n for n in names if not os.path.exists(os.path.join(args.songs_dir, n + ".wav"))]
    if missing:
        gen = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "songgen.py"),
                              args.songs_dir] + missing + ["--render"], stdout=subprocess.DEVNULL,
                             timeout=600)
        if gen.returncode:
            print("the songs cannot be rendered: skipped")
            return SKIP
    results = []
    with tempfile.TemporaryDirectory(prefix="velqa-live-beats-") as tmp:
        with open(os.path.join(tmp, "log"), "w") as log:
            for name in names:
                wav = os.path.join(args.songs_dir, name + ".wav")
                with open(os.path.join(args.songs_dir, name + ".json")) as f:
                    truth = json.load(f)
                for path in args.paths.split(","):
                    r = run_one(velqa, path, wav, truth, lib, tmp, log, args.seconds)
                    results.append(r)
                    print(json.dumps(r))
                    sys.stdout.flush()
        if any("error" in r for r in results):
            with open(os.path.join(tmp, "log")) as f:
                print("window log (last lines):\n" + "".join(f.readlines()[-15:]))
    lines = []
    ok = True
    for path in args.paths.split(","):
        sel = [r for r in results if r["path"] == path]
        good = [r for r in sel if "error" not in r]
        offs = [r["offsetMs"] for r in good if r["offsetMs"] is not None]
        fs = [r["F"] for r in good]
        lines.append("live %-6s beat F %s (lowest %s) | median offset of the picture's beats %s ms "
                     "(per song %s) | %d of %d runs scored" % (
                         path, "%.3f" % statistics.mean(fs) if fs else "-",
                         "%.3f" % min(fs) if fs else "-",
                         "%+.1f" % statistics.median(offs) if offs else "-",
                         " ".join("%+.0f" % o for o in offs) or "-", len(good), len(sel)))
        ok &= len(good) == len(sel) and all(
            r["F"] >= MIN_F and r["offsetMs"] is not None and
            abs(r["offsetMs"]) <= 1000 * MAX_OFFSET for r in good)
    scored = all("error" not in r and truth_bench.tempo_verdict(r["bpm"], r["truthBpm"]) == "ok"
                 for r in results)
    for line in lines:
        print(line)
    if args.figures:
        with open(args.figures, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.check and not ok:
        print("FAIL: a run below beat F %.2f or outside ±%.0f ms" % (MIN_F, 1000 * MAX_OFFSET))
        return 1
    if not scored:
        print("FAIL: a run was not scored or the window's tempo was wrong")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
