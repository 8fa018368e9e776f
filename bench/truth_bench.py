#!/usr/bin/env python3
"""Musical truth on songs: scores `velqa analyze` and the reference analysers on the song corpus
(tools/songgen.py, rendered with FluidSynth) and on the generated grooves (siggen), and prints
one table per set with a summary.

Per file: beat F-measure (±70 ms, beats from 5 s on), downbeat F (same window), tempo (the
reported tempo against the dominant true tempo: right within 4 % or at double/half; otherwise
the ratio is named, e.g. 4:3), time from the groove's start to the first correct beat (the
first of four estimates in a row that each land within 70 ms of a true beat), the median
offset of the matched beats (estimate minus truth), the key, and CPU seconds per analysed
second (the whole process: decoding, resampling and analysis).

The references: `aubiotrack` (beats) and `aubio tempo` from aubio-tools, and the multifeature
rhythm extractor and key extractor of essentia.js under node (bench/peers, installed by
scripts/setup). A missing reference leaves its columns empty.

With --maps it scores track maps instead, on the generated signals (steady grooves, tempo
steps and ramps, chords without drums): beat F, downbeat F and time to the first correct beat
of the live analysis (no map), of the analysis as the player runs it with the file's map
loaded (`velqa analyze --play-map`), and of the map's own beats; and the map maker's CPU time
per minute of audio (`velqa analyze --map` less the plain analysis).

With --live-run it first plays songs of the corpus to the desktop window, live through native
capture and through a LAN stream (tests/app/live_beats.py; needs a display and a sound server,
e.g. bench/private_sound_server.sh), and prints the picture's beat F and median offset against
the audible beats with the summary.

usage: truth_bench.py [--build DIR] [--corpus DIR] [--no-grooves] [--cache-peers] [--live FILE]
                      [--live-run] [--maps] [NAME...]
"""

import argparse
import json
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOL = 0.07
SCORE_FROM = 5.0
NOTE = {"C": 0, "C#": 1, "Db": 1, "D": 2, "D#": 3, "Eb": 3, "E": 4, "F": 5, "F#": 6, "Gb": 6,
        "G": 7, "G#": 8, "Ab": 8, "A": 9, "A#": 10, "Bb": 10, "B": 11}


# --- Scoring ---


def in_window(t, truth):
    if t < SCORE_FROM:
        return False
    return not any(a <= t <= b for a, b in truth.get("excluded", []))


def match(truth_beats, est):
    """Greedy one-to-one matching in time order; returns the matched (estimate, truth) pairs."""
    pairs, used = [], set()
    j = 0
    for e in est:
        while j < len(truth_beats) and truth_beats[j] < e - TOL:
            j += 1
        best = None
        for k in range(j, len(truth_beats)):
            if truth_beats[k] > e + TOL:
                break
            if k not in used and (best is None or
                                  abs(truth_beats[k] - e) < abs(truth_beats[best] - e)):
                best = k
        if best is not None:
            used.add(best)
            pairs.append((e, truth_beats[best]))
    return pairs


def f_measure(truth_beats, est, truth):
    end = truth_beats[-1] + TOL if truth_beats else 0
    t = [b for b in truth_beats if in_window(b, truth)]
    e = [b for b in est if in_window(b, truth) and b <= end]
    if not t and not e:
        return 1.0
    if not t or not e:
        return 0.0
    m = len(match(t, e))
    p, r = m / len(e), m / len(t)
    return 0.0 if m == 0 else 2 * p * r / (p + r)


def median_offset(truth_beats, est, truth):
    t = [b for b in truth_beats if in_window(b, truth)]
    e = [b for b in est if in_window(b, truth)]
    d = [a - b for a, b in match(t, e)]
    return statistics.median(d) if d else None


def first_correct(truth_beats, est, start, run=4):
    """Seconds from `start` to the first of `run` estimates in a row that all hit true beats."""
    hit = [any(abs(e - b) <= TOL for b in truth_beats) for e in est]
    for i in range(len(est) - run + 1):
        if est[i] >= start - TOL and all(hit[i:i + run]):
            return est[i] - start
    return None


def tempo_verdict(est, truth_bpm):
    """'ok' (within 4 %, octaves allowed), a named ratio like '4:3', or '-'."""
    if not est or not truth_bpm:
        return "-"
    r = est / truth_bpm
    for f in (1, 2, 0.5):
        if abs(r / f - 1) <= 0.04:
            return "ok"
    for name, f in (("4:3", 4 / 3), ("3:4", 3 / 4), ("3:2", 3 / 2), ("2:3", 2 / 3),
                    ("8:3", 8 / 3), ("3:8", 3 / 8)):
        if abs(r / f - 1) <= 0.04:
            return name
    return "%.2fx" % r


def key_verdict(tonic, minor, truth_key):
    """'ok', 'fifth+', 'fifth-', 'relative', 'parallel' or 'wrong'."""
    if tonic is None or not truth_key:
        return "-"
    tt, tm = NOTE[truth_key["tonic"]], truth_key["mode"] == "minor"
    if tonic == tt and minor == tm:
        return "ok"
    if minor == tm and (tonic - tt) % 12 == 7:
        return "fifth+"
    if minor == tm and (tonic - tt) % 12 == 5:
        return "fifth-"
    if minor != tm and ((not tm and (tonic - tt) % 12 == 9) or (tm and (tonic - tt) % 12 == 3)):
        return "relative"
    if minor != tm and tonic == tt:
        return "parallel"
    return "wrong"


def tempo_from_beats(beats):
    if len(beats) < 4:
        return None
    d = [b - a for a, b in zip(beats, beats[1:]) if b > a]
    return 60 / statistics.median(d) if d else None


# --- Running the analysers ---


def run_timed(cmd, env=None):
    """(stdout text, CPU seconds of the child) or (None, 0) on failure."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           timeout=600, env=env)
    except (OSError, subprocess.TimeoutExpired):
        return None, 0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (p.stdout if p.returncode == 0 else None), cpu


def ours(velqa, wav):
    out, cpu = run_timed([velqa, "analyze", wav])
    if not out:
        return None
    j = json.loads(out.strip().splitlines()[-1])
    key = j.get("key") or {}
    return {"beats": j.get("beats", []), "downbeats": j.get("downbeats", []),
            "bpm": j.get("tempo"), "tonic": NOTE.get(key.get("tonic")),
            "minor": key.get("mode") == "minor", "cpu": cpu}


def aubio(wav):
    if not shutil.which("aubiotrack"):
        return None
    out, cpu = run_timed(["aubiotrack", "-i", wav])
    if out is None:
        return None
    beats = [float(x) for x in out.split() if re.match(r"^-?[0-9.]+$", x)]
    bpm = None
    tout, tcpu = run_timed(["aubio", "tempo", "-i", wav])
    if tout:
        m = re.search(r"([0-9.]+)\s*bpm", tout)
        bpm = float(m.group(1)) if m else None
    return {"beats": beats, "downbeats": [], "bpm": bpm or tempo_from_beats(beats),
            "tonic": None, "minor": False, "cpu": cpu + tcpu}


def peer_modules():
    """The node_modules folder that holds essentia.js: this checkout's bench/peers, else the
    main checkout's (scripts/setup installs it there; a git worktree has none of its own), else
    one named by VELQA_BENCH_PEERS. None when there is none."""
    places = [os.environ.get("VELQA_BENCH_PEERS", ""), os.path.join(HERE, "peers", "node_modules")]
    try:
        common = subprocess.run(["git", "-C", ROOT, "rev-parse", "--path-format=absolute",
                                 "--git-common-dir"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True).stdout.strip()
        if common:
            places.append(os.path.join(os.path.dirname(common), "bench", "peers", "node_modules"))
    except OSError:
        pass
    for p in places:
        if p and os.path.isdir(os.path.join(p, "essentia.js")):
            return p
    return None


def essentia(wav, tmp):
    script = os.path.join(HERE, "peers", "essentia_peer.js")
    modules = peer_modules()
    if not shutil.which("node") or not modules:
        return None
    src = wav
    rate = int(subprocess.run(["soxi", "-r", wav], stdout=subprocess.PIPE, text=True).stdout
               or 0)
    if rate != 44100:
        # The extractors assume 44.1 kHz; the conversion is not counted as their CPU.
        src = os.path.join(tmp, os.path.basename(wav))
        subprocess.run(["sox", wav, "-b", "16", "-r", "44100", src], check=True)
    out, cpu = run_timed(["node", script, src], dict(os.environ, NODE_PATH=modules))
    if not out:
        print("truth_bench: the essentia peer gave nothing on %s" % wav, file=sys.stderr)
        return None
    j = json.loads(out)
    return {"beats": j["beats"], "downbeats": [], "bpm": j["bpm"], "tonic": NOTE.get(j["key"]),
            "minor": j["scale"] == "minor", "cpu": cpu}


# --- The table ---


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def score(result, truth):
    if result is None:
        return None
    beats = result["beats"]
    start = truth.get("grooveStart", 0.0)
    return {
        "F": f_measure(truth["beats"], beats, truth),
        "barF": f_measure(truth["downbeats"], result["downbeats"], truth)
        if result["downbeats"] else None,
        "tempo": tempo_verdict(result["bpm"], truth.get("bpm")),
        "bpm": result["bpm"],
        "first": first_correct(truth["beats"], beats, start),
        "offset": median_offset(truth["beats"], beats, truth),
        "key": key_verdict(result["tonic"], result["minor"], truth.get("key")),
        "cpu": result["cpu"] / truth["seconds"] if truth["seconds"] else None,
    }


def cached(fn, wav, tag, cache):
    """A reference's result from `cache` (a folder) while it is newer than the WAV file."""
    if not cache:
        return fn()
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, os.path.basename(wav) + "." + tag + ".json")
    if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(wav):
        with open(path) as f:
            return json.load(f)
    r = fn()
    if r is not None:
        with open(path, "w") as f:
            json.dump(r, f)
    return r


def run_set(title, items, velqa, tmp, live, cache=None):
    print("\n== %s ==" % title)
    head = ("%-20s %6s | %6s %6s %6s | %5s | %6s %5s %5s | %6s %6s %6s | %6s %6s | %-8s %-8s" %
            ("file", "truth", "F", "aubio", "ess", "barF", "bpm", "tmp", "ess", "first",
             "aubio", "ess", "offms", "essms", "key", "essKey"))
    print(head)
    print("-" * len(head))
    rows = []
    for wav, truth in items:
        o = score(ours(velqa, wav), truth)
        a = score(cached(lambda: aubio(wav), wav, "aubio", cache), truth)
        e = score(cached(lambda: essentia(wav, tmp), wav, "essentia", cache), truth)
        rows.append((truth, o, a, e))
        g = lambda s, k: s[k] if s else None
        print("%-20s %6s | %6s %6s %6s | %5s | %6s %5s %5s | %6s %6s %6s | %6s %6s | %-8s %-8s" % (
            truth["name"][:20], fmt(truth.get("bpm"), ".1f"), fmt(g(o, "F"), ".3f"),
            fmt(g(a, "F"), ".3f"), fmt(g(e, "F"), ".3f"), fmt(g(o, "barF"), ".2f"),
            fmt(g(o, "bpm"), ".1f"), g(o, "tempo") or "-", g(e, "tempo") or "-",
            fmt(g(o, "first"), ".2f"), fmt(g(a, "first"), ".2f"), fmt(g(e, "first"), ".2f"),
            fmt(None if g(o, "offset") is None else 1000 * g(o, "offset"), "+.0f"),
            fmt(None if g(e, "offset") is None else 1000 * g(e, "offset"), "+.0f"),
            g(o, "key") or "-", g(e, "key") or "-"))
        sys.stdout.flush()
    summarise(rows, live)
    return rows


def mean(v):
    v = [x for x in v if x is not None]
    return sum(v) / len(v) if v else None


def summarise(rows, live):
    col = lambda i, k: [r[i][k] if r[i] else None for r in rows]
    names = {1: "ours", 2: "aubio", 3: "essentia"}
    print()
    for i in (1, 2, 3):
        if all(r[i] is None for r in rows):
            print("%-9s not run" % names[i])
            continue
        tempos = col(i, "tempo")
        firsts = [r[i]["first"] for r in rows if r[i] and r[0].get("startsWithGroove", True)]
        offs = [x for x in col(i, "offset") if x is not None]
        keys = [k for k in col(i, "key") if k and k != "-"]
        print("%-9s mean F %.3f | tempo right %d/%d (4:3/3:2 errors %d) | first correct beat "
              "median %s s, worst %s s | median offset %s ms | keys right %s | CPU %s s/s" % (
                  names[i], mean(col(i, "F")), tempos.count("ok"), len(tempos),
                  sum(1 for t in tempos if t in ("4:3", "3:4", "3:2", "2:3")),
                  fmt(statistics.median([f for f in firsts if f is not None])
                      if any(f is not None for f in firsts) else None, ".2f"),
                  "never" if None in firsts else fmt(max(firsts) if firsts else None, ".2f"),
                  fmt(1000 * statistics.median(offs) if offs else None, "+.1f"),
                  ("%d/%d (fifth %d, relative %d)" % (
                      keys.count("ok"), len(keys),
                      sum(1 for k in keys if k.startswith("fifth")), keys.count("relative")))
                  if keys else "-",
                  fmt(mean(col(i, "cpu")), ".4f")))
    ok_rows = [r for r in rows if r[1] and r[1]["tempo"] == "ok" and r[1]["barF"] is not None]
    if ok_rows:
        print("ours: downbeat F on the %d files whose tempo is right: mean %.2f, lowest %.2f" % (
            len(ok_rows), mean([r[1]["barF"] for r in ok_rows]),
            min(r[1]["barF"] for r in ok_rows)))
    gaps = []
    for r in rows:
        peers = [p["F"] for p in (r[2], r[3]) if p]
        if r[1] and peers:
            gaps.append((max(peers) - r[1]["F"], r[0]["name"]))
    if gaps:
        worst = max(gaps)
        print("ours: largest shortfall against the better peer %.3f (%s)" % worst)
    if live:
        print("live (%s):" % live)
        with open(live) as f:
            for line in f:
                print("  " + line.rstrip())


# --- Track maps ---

MAP_KINDS = ("groove", "tempo-step", "tempo-ramp", "chords")


def map_scores(beats, downbeats, truth):
    tb = truth["beats"]
    return {"F": f_measure(tb, beats, truth),
            "barF": f_measure(truth.get("downbeats", []), downbeats, truth)
            if truth.get("downbeats") else None,
            "first": first_correct(tb, beats, tb[0] if tb else 0)}


def run_maps(velqa, siggen, tmp, need):
    gdir = os.path.join(tmp, "signals")
    subprocess.run([siggen, gdir], check=True, stdout=subprocess.DEVNULL)
    items = []
    for f in sorted(os.listdir(gdir)):
        if f.endswith(".json"):
            t = json.load(open(os.path.join(gdir, f)))
            if t.get("kind") in MAP_KINDS and t.get("beats") and (not need or t["name"] in need):
                items.append((os.path.join(gdir, f[:-5] + ".wav"), t))
    print("track maps: live analysis | played with the map | the map's beats  "
          "(beat F, downbeat F, first correct beat in s)")
    print("%-18s %-10s | %-19s | %-19s | %-12s | %s" % (
        "signal", "kind", "live F  bar  first", "map F  bar  first", "file F  bar", "class"))
    rows, cpu_per_min = [], []
    for wav, truth in items:
        live = ours(velqa, wav)
        mpath = os.path.join(tmp, truth["name"] + ".map.json")
        out, cpu = run_timed([velqa, "analyze", wav, "--map", mpath])
        if not live or not out or not os.path.exists(mpath):
            print("%-18s failed" % truth["name"])
            continue
        m = json.load(open(mpath))
        cpu_per_min.append(max(0.0, cpu - live["cpu"]) / m["durationSec"] * 60)
        played_out, _ = run_timed([velqa, "analyze", wav, "--play-map", mpath])
        played = json.loads(played_out.strip().splitlines()[-1]) if played_out else {}
        grid = m.get("grid") or {}
        a = map_scores(live["beats"], live["downbeats"], truth)
        b = map_scores(played.get("beats", []), played.get("downbeats", []), truth)
        c = map_scores(grid.get("beats", []), grid.get("downbeats", []), truth)
        rows.append((truth, a, b, c))
        print("%-18s %-10s | %5.3f %5s %6s | %5.3f %5s %6s | %5.3f %5s | %s" % (
            truth["name"], truth["kind"], a["F"], fmt(a["barF"], ".2f"), fmt(a["first"], ".2f"),
            b["F"], fmt(b["barF"], ".2f"), fmt(b["first"], ".2f"), c["F"], fmt(c["barF"], ".2f"),
            grid.get("class", "no grid")))
    print()
    for kind in MAP_KINDS:
        sel = [r for r in rows if r[0]["kind"] == kind]
        if not sel:
            continue
        line = []
        for i, label in ((1, "live"), (2, "with map"), (3, "map file")):
            firsts = [r[i]["first"] for r in sel if r[i]["first"] is not None]
            line.append("%s F %.3f (lowest %.3f) bar %s first %s" % (
                label, mean([r[i]["F"] for r in sel]), min(r[i]["F"] for r in sel),
                fmt(mean([r[i]["barF"] for r in sel]), ".2f"),
                fmt(statistics.median(firsts) if firsts else None, ".2f")))
        print("%-10s %d: %s" % (kind, len(sel), " | ".join(line)))
    if cpu_per_min:
        print("map maker CPU per minute of audio: mean %.2f s, worst %.2f s" % (
            mean(cpu_per_min), max(cpu_per_min)))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--maps", action="store_true",
                    help="score track maps on the generated signals instead")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", help="song corpus folder (default BUILD/truth-corpus)")
    ap.add_argument("--no-grooves", action="store_true", help="skip the generated grooves")
    ap.add_argument("--live", help="a file of live figures to print with the summary")
    ap.add_argument("--live-run", action="store_true",
                    help="measure the live figures first (the window on the sound server)")
    ap.add_argument("--cache-peers", action="store_true",
                    help="reuse the references' results kept beside the corpus (their CPU too)")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    velqa = os.path.join(args.build, "velqa")
    if not os.access(velqa, os.X_OK):
        print("truth_bench: no velqa in %s (build it first)" % args.build, file=sys.stderr)
        return 2
    need = [n for n in args.names] or None
    if args.maps:
        siggen = os.path.join(args.build, "tools", "siggen")
        if not os.access(siggen, os.X_OK):
            print("truth_bench: no siggen in %s (build it first)" % args.build, file=sys.stderr)
            return 2
        with tempfile.TemporaryDirectory(prefix="velqa-maps-") as tmp:
            return run_maps(velqa, siggen, tmp, need)
    corpus = args.corpus or os.path.join(args.build, "truth-corpus")
    os.makedirs(corpus, exist_ok=True)
    if not any(f.endswith(".wav") for f in os.listdir(corpus)):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "songgen.py"), corpus,
                        "--render"], check=True, stdout=subprocess.DEVNULL)
    songs = []
    for f in sorted(os.listdir(corpus)):
        if f.endswith(".json") and os.path.exists(os.path.join(corpus, f[:-5] + ".wav")):
            t = json.load(open(os.path.join(corpus, f)))
            if not need or t["name"] in need:
                songs.append((os.path.join(corpus, f[:-5] + ".wav"), t))
    if not shutil.which("node") or not peer_modules():
        print("truth_bench: no node or no essentia.js (scripts/setup installs it in bench/peers);"
              " the essentia columns stay empty", file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="velqa-truth-") as tmp:
        if args.live_run:
            args.live = os.path.join(tmp, "live.txt")
            subprocess.run([sys.executable, os.path.join(ROOT, "tests", "app", "live_beats.py"),
                            velqa, corpus, "--figures", args.live], timeout=1800)
            if not os.path.exists(args.live):
                args.live = None
        run_set("songs (%s)" % corpus, songs, velqa, tmp, args.live,
                os.path.join(corpus, "peers") if args.cache_peers else None)
        siggen = os.path.join(args.build, "tools", "siggen")
        if not args.no_grooves and os.access(siggen, os.X_OK):
            gdir = os.path.join(tmp, "grooves")
            subprocess.run([siggen, gdir], check=True, stdout=subprocess.DEVNULL)
            grooves = []
            for f in sorted(os.listdir(gdir)):
                if f.endswith(".json"):
                    t = json.load(open(os.path.join(gdir, f)))
                    if t.get("kind") == "groove" and (not need or t["name"] in need):
                        t.setdefault("grooveStart", 0.0)
                        t["startsWithGroove"] = True
                        grooves.append((os.path.join(gdir, f[:-5] + ".wav"), t))
            if grooves:
                run_set("generated grooves", grooves, velqa, tmp, None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
