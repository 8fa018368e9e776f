#!/usr/bin/env python3
"""Writes a small corpus of songs as standard MIDI files, each with a JSON file of its ground
truth beside it (beats, downbeats, tempo curve, dominant tempo, key, where the groove starts),
and renders them to WAV with FluidSynth and a General MIDI soundfont when asked.

The songs are written to hold what trips beat trackers on real music: a loud first hit after
silence, intros without drums, fade-ins, dotted and syncopated bass lines, swing with a triplet
feel, half-time sections, fills, chord changes in the middle of the bar, tempo steps and ramps,
and keys whose dominant chord sounds a lot. Everything is drawn from a fixed seed per song, so
the same command writes the same files.

usage: songgen.py OUTDIR [--render] [--soundfont SF2] [NAME...]
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import wave

PPQ = 480
RENDER_RATE = 44100
NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]  # natural minor; the dominant is raised to major below
SOUNDFONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/default-GM.sf2"]

# General MIDI drum notes (channel 10).
KICK, SNARE, RIM, HAT, HAT_OPEN, CRASH, RIDE = 36, 38, 37, 42, 46, 49, 51
TOM_LO, TOM_MID, TOM_HI = 45, 47, 50

CH_DRUMS, CH_BASS, CH_CHORDS, CH_LEAD = 9, 0, 1, 2


# --- MIDI writing ---


def varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track_chunk(events):
    """events: (tick, order, bytes) in any order; written sorted with delta times."""
    data = bytearray()
    last = 0
    for tick, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
        data += varlen(tick - last) + msg
        last = tick
    data += varlen(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def write_midi(path, tracks):
    head = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), PPQ)
    with open(path, "wb") as f:
        f.write(head + b"".join(track_chunk(t) for t in tracks))


# --- Song description ---


class Section:
    """`bars` bars of one arrangement. drums: None, "rock", "four", "half", "swing", "funk";
    bass: None, "roots", "eighths", "dotted", "synco", "swing", "pedal"; chords: "block",
    "stabs", "pad", "arp" or None; `split`: the bar's chord changes on beat 3 (two chords per
    bar); `fill`: a tom fill in the last bar; `lead`: a melody on top."""

    def __init__(self, bars, drums="rock", bass="eighths", chords="block", split=False,
                 fill=False, lead=False, crash=False):
        self.bars, self.drums, self.bass, self.chords = bars, drums, bass, chords
        self.split, self.fill, self.lead, self.crash = split, fill, lead, crash


class Song:
    def __init__(self, name, tonic, minor, bpm, sections, progression, note, lead_delay=0.0,
                 silence=0.0, fade_bars=0, tempo_step=None, tempo_ramp=None, swing=False,
                 programs=(33, 0, 81), seed=1):
        self.name, self.tonic, self.minor = name, tonic, minor
        self.bpm, self.sections, self.progression = bpm, sections, progression
        self.note, self.silence, self.fade_bars = note, silence, fade_bars
        self.tempo_step, self.tempo_ramp, self.swing = tempo_step, tempo_ramp, swing
        self.programs, self.seed = programs, seed


# Progressions as scale degrees (0 = I/i). "7" on the fifth degree marks a dominant seventh.
POP = [0, 4, 5, 3]  # I V vi IV
CADENCE = [0, 3, "5_7", 0]  # I IV V7 I
MINOR_CADENCE = [0, 3, "4_7", 0]  # i iv V7 i
DOMINANT = ["4_7", 0, "4_7", 0, 3, "4_7", 0, "4_7"]  # V7 I, again and again


def songs():
    return [
        Song("backbeat_120", 0, False, 120, [Section(4, crash=True), Section(8, lead=True),
                                             Section(4, fill=True)],
             POP, "straight rock backbeat, groove from the first sample", seed=11),
        Song("first_hit_100", 9, True, 100, [Section(4, crash=True), Section(8, lead=True),
                                             Section(4, fill=True)],
             MINOR_CADENCE, "1.5 s of silence, then a loud crash and kick", silence=1.5, seed=12),
        Song("drumless_intro_92", 7, False, 92,
             [Section(4, drums=None, bass="roots"), Section(8, crash=True, lead=True),
              Section(4, fill=True)],
             CADENCE, "four bars of chords and bass before the drums come in", seed=13),
        Song("fade_in_128", 5, True, 128, [Section(4, drums="four"), Section(12, drums="four",
                                                                           lead=True)],
             MINOR_CADENCE, "four-on-the-floor fading in over four bars", fade_bars=4, seed=14),
        Song("dotted_bass_87", 4, True, 87, [Section(4, bass="dotted", crash=True),
                                             Section(8, bass="dotted", lead=True)],
             MINOR_CADENCE, "dotted-quarter bass (3+3+2 eighths) over a light backbeat",
             seed=15),
        Song("synco_bass_102", 2, True, 102, [Section(4, drums="funk", bass="synco"),
                                              Section(12, drums="funk", bass="synco", lead=True)],
             [0, "4_7", 3, "4_7"], "syncopated funk bass, ghosted snare", seed=16),
        Song("swing_104", 10, False, 104, [Section(4, drums="swing", bass="swing"),
                                           Section(12, drums="swing", bass="swing", lead=True)],
             CADENCE, "swing with a triplet feel: offbeats at two thirds of the beat", swing=True,
             programs=(32, 4, 65), seed=17),
        Song("half_time_140", 4, False, 140,
             [Section(8, crash=True), Section(8, drums="half", bass="roots", lead=True),
              Section(8, crash=True)],
             POP, "eight bars of backbeat, eight of half time (snare on 3), eight again", seed=18),
        Song("fills_110", 9, False, 110, [Section(4, fill=True), Section(4, fill=True, lead=True),
                                          Section(4, fill=True), Section(4, fill=True)],
             CADENCE, "a tom fill ending every fourth bar", seed=19),
        Song("midbar_chords_96", 1, True, 96, [Section(4, split=True, chords="stabs"),
                                               Section(12, split=True, chords="stabs",
                                                       lead=True)],
             [0, "4_7", 5, 3, 0, 6, 3, "4_7"],
             "chords change on beat 3 of every bar, hard stabs", seed=20),
        Song("tempo_step_100_124", 3, False, 100, [Section(8), Section(12, lead=True)],
             POP, "100 BPM, then at bar 9 a step to 124 BPM", tempo_step=(8, 124), seed=21),
        Song("tempo_ramp_90_130", 11, True, 90, [Section(4), Section(12, lead=True),
                                                 Section(4)],
             MINOR_CADENCE, "90 BPM, ramping to 130 over bars 5-16, then steady",
             tempo_ramp=(4, 16, 130), seed=22),
        Song("dominant_key_116", 5, False, 116, [Section(4, bass="roots"), Section(12, lead=True)],
             DOMINANT, "F major with the dominant seventh on half the bars", seed=23),
        Song("chords_only_96", 7, True, 96,
             [Section(16, drums=None, bass="roots", chords="arp")],
             MINOR_CADENCE, "piano and bass only, no drums at all", programs=(32, 0, 73),
             seed=24),
    ]


# --- Tempo map ---


def beat_tempi(song, total_beats):
    """BPM of every beat (the tempo in force from that beat to the next)."""
    out = []
    for b in range(total_beats):
        bar = b / 4
        bpm = song.bpm
        if song.tempo_step and bar >= song.tempo_step[0]:
            bpm = song.tempo_step[1]
        if song.tempo_ramp:
            start, end, to = song.tempo_ramp
            if bar >= end:
                bpm = to
            elif bar >= start:
                bpm = song.bpm + (to - song.bpm) * (b - start * 4) / ((end - start) * 4)
        out.append(bpm)
    return out


# --- Parts ---


def chord_notes(song, degree):
    scale = MINOR if song.minor else MAJOR
    seventh = isinstance(degree, str)
    d = int(str(degree).split("_")[0])
    notes = [scale[(d + k) % 7] + 12 * ((d + k) // 7) for k in (0, 2, 4)]
    if song.minor and d == 4:
        notes[1] = 11  # harmonic minor: the dominant chord is major (its third is the leading tone)
    if seventh:
        notes.append(notes[0] + 10)  # dominant seventh
    return [song.tonic + n for n in notes]


def note_on(events, tick, ch, note, vel, length):
    vel = max(1, min(127, int(vel)))
    events.append((tick, 1, bytes([0x90 | ch, note, vel])))
    events.append((tick + max(1, length), 0, bytes([0x80 | ch, note, 0])))


def swung(song, pos):
    """Beat position of an eighth-note slot in the groove's feel (swing puts offbeats at 2/3)."""
    if song.swing:
        whole = int(pos)
        frac = pos - whole
        if abs(frac - 0.5) < 1e-9:
            return whole + 2 / 3
    return pos


def build(song):
    rng = random.Random(song.seed)
    drums, bass, chords, lead, meta = [], [], [], [], []
    silence_ticks = 0
    total_bars = sum(s.bars for s in song.sections)
    total_beats = total_bars * 4
    tempi = beat_tempi(song, total_beats + 8)
    # Silence is written as whole beats of rest at the starting tempo before bar 1; the truth
    # starts at the first bar, so its time is the rest's length.
    lead_in_beats = 0
    if song.silence > 0:
        lead_in_beats = song.silence * song.bpm / 60
    silence_ticks = int(round(lead_in_beats * PPQ))

    def tick(beat):
        return silence_ticks + int(round(beat * PPQ))

    # Tempo meta events: one at tick 0 and one at every beat whose tempo differs.
    prev = None
    meta.append((0, 0, b"\xff\x58\x04\x04\x02\x18\x08"))
    for b in range(total_beats + 8):
        if tempi[b] != prev:
            us = int(round(60_000_000 / tempi[b]))
            meta.append((0 if b == 0 else tick(b), 0, b"\xff\x51\x03" + us.to_bytes(3, "big")))
            prev = tempi[b]

    for ch, prog in ((CH_BASS, song.programs[0]), (CH_CHORDS, song.programs[1]),
                     (CH_LEAD, song.programs[2])):
        meta.append((0, 0, bytes([0xC0 | ch, prog])))
    for ch in (CH_BASS, CH_CHORDS, CH_LEAD, CH_DRUMS):
        meta.append((0, 0, bytes([0xB0 | ch, 91, 20])))  # a little reverb
        meta.append((0, 0, bytes([0xB0 | ch, 7, 100])))
    if song.fade_bars:
        # Channel volume rises from almost nothing over the first bars, in small steps.
        steps = song.fade_bars * 16
        for k in range(steps + 1):
            v = int(8 + (100 - 8) * (k / steps) ** 1.5)
            for ch in (CH_BASS, CH_CHORDS, CH_LEAD, CH_DRUMS):
                meta.append((tick(k * song.fade_bars * 4 / steps), 0, bytes([0xB0 | ch, 7, v])))

    bar = 0
    scale = MINOR if song.minor else MAJOR
    for sec in song.sections:
        for i in range(sec.bars):
            b0 = bar * 4
            last = i == sec.bars - 1
            deg = song.progression[bar % len(song.progression)]
            deg2 = song.progression[(bar + 1) % len(song.progression)] if sec.split else deg
            # Chords: the bar's chord, or two (the second from beat 3).
            for half, d in ((0, deg), (2, deg2)):
                if not sec.split and half == 2:
                    continue
                notes = [60 + n - 12 * (n + 60 > 72) for n in chord_notes(song, d)]
                span = 4 if not sec.split else 2
                if sec.chords == "block":
                    for n in notes:
                        note_on(chords, tick(b0 + half), CH_CHORDS, n, 72, int(span * PPQ * 0.95))
                elif sec.chords == "stabs":
                    hits = [0, 1.5] if sec.split else [0, 1.5, 2.5]
                    for h in hits:
                        for n in notes:
                            note_on(chords, tick(b0 + half + h), CH_CHORDS, n,
                                    100 if h == 0 else 70, int(PPQ * 0.4))
                elif sec.chords == "pad":
                    for n in notes:
                        note_on(chords, tick(b0 + half), CH_CHORDS, n, 60, int(span * PPQ))
                elif sec.chords == "arp":
                    for k in range(span * 2):
                        n = notes[k % len(notes)] + (12 if k % 4 == 3 else 0)
                        note_on(chords, tick(b0 + half + swung(song, k / 2)), CH_CHORDS, n,
                                88 if k % 2 == 0 else 66, int(PPQ * 0.45))
            # Bass.
            root = 36 + song.tonic + scale[int(str(deg).split("_")[0]) % 7]
            root2 = 36 + song.tonic + scale[int(str(deg2).split("_")[0]) % 7]
            while root > 47:
                root -= 12
            while root2 > 47:
                root2 -= 12
            pattern = []
            if sec.bass == "roots":
                pattern = [(0, root, 100, 1.9), (2, root2, 95, 1.9)]
            elif sec.bass == "eighths":
                pattern = [(k / 2, root if k < 4 else root2, 96 if k % 2 == 0 else 78, 0.45)
                           for k in range(8)]
            elif sec.bass == "dotted":
                pattern = [(0, root, 108, 1.3), (1.5, root, 100, 1.3), (3, root + 7, 96, 0.9)]
            elif sec.bass == "synco":
                pattern = [(0, root, 108, 0.6), (0.75, root, 88, 0.2), (1.5, root + 12, 96, 0.4),
                           (2.5, root2, 100, 0.4), (3.25, root2 + 7, 84, 0.2),
                           (3.5, root2, 92, 0.4)]
            elif sec.bass == "swing":
                pattern = [(k, root + [0, 4 if not song.minor else 3, 7, 9][k], 96, 0.9)
                           for k in range(4)]
            elif sec.bass == "pedal":
                pattern = [(0, root, 90, 3.9)]
            for pos, n, vel, dur in pattern:
                note_on(bass, tick(b0 + swung(song, pos)), CH_BASS, n, vel, int(dur * PPQ))
            # Drums.
            fill_now = sec.fill and last
            hits = []
            if sec.drums == "rock":
                hits += [(0, KICK, 112), (2, KICK, 104), (2.5, KICK, 80), (1, SNARE, 108),
                         (3, SNARE, 108)]
                hits += [(k / 2, HAT, 84 if k % 2 == 0 else 62) for k in range(8)]
            elif sec.drums == "four":
                hits += [(k, KICK, 115) for k in range(4)] + [(1, SNARE, 90), (3, SNARE, 90)]
                hits += [(k + 0.5, HAT_OPEN, 80) for k in range(4)]
            elif sec.drums == "half":
                hits += [(0, KICK, 112), (2.5, KICK, 90), (2, SNARE, 112)]
                hits += [(k, HAT, 80) for k in range(4)]
            elif sec.drums == "funk":
                hits += [(0, KICK, 115), (0.75, KICK, 86), (2.5, KICK, 100), (1, SNARE, 110),
                         (3, SNARE, 110), (1.75, SNARE, 40), (3.75, SNARE, 44)]
                hits += [(k / 4, HAT, 78 if k % 2 == 0 else 50) for k in range(16)]
            elif sec.drums == "swing":
                hits += [(0, KICK, 100), (2, KICK, 92), (1, SNARE, 96), (3, SNARE, 96)]
                for k in range(4):
                    hits += [(k, RIDE, 90), (k + 2 / 3, RIDE, 64)]
            if fill_now and sec.drums:
                hits = [h for h in hits if h[0] < 2]
                toms = [TOM_HI, TOM_HI, TOM_MID, TOM_MID, TOM_LO, TOM_LO, SNARE, SNARE]
                hits += [(2 + k / 4, toms[k], 96 + 3 * k) for k in range(8)]
            if sec.crash and i == 0 and sec.drums:
                hits += [(0, CRASH, 120), (0, KICK, 127)]
            for pos, n, vel in hits:
                jitter = rng.uniform(-4, 4)
                note_on(drums, tick(b0 + swung(song, pos)), CH_DRUMS, n, vel + jitter,
                        int(PPQ * 0.2))
            # Lead: a phrase of chord tones and passing notes on eighths, with rests.
            if sec.lead:
                tones = chord_notes(song, deg)
                for k in range(8):
                    if rng.random() < 0.35:
                        continue
                    if rng.random() < 0.7:
                        n = 72 + tones[rng.randrange(len(tones))] % 12
                    else:
                        n = 72 + song.tonic + scale[rng.randrange(7)]
                    note_on(lead, tick(b0 + swung(song, k / 2)), CH_LEAD, n, 80,
                            int(PPQ * 0.45))
            bar += 1

    # The last chord rings out.
    end_beat = total_beats
    for n in chord_notes(song, 0):
        note_on(chords, tick(end_beat), CH_CHORDS, 60 + n - 12 * (n + 60 > 72), 70, 2 * PPQ)
    note_on(bass, tick(end_beat), CH_BASS, 36 + song.tonic, 90, 2 * PPQ)
    if any(s.drums for s in song.sections):
        note_on(drums, tick(end_beat), CH_DRUMS, CRASH, 110, PPQ)
        note_on(drums, tick(end_beat), CH_DRUMS, KICK, 110, PPQ)

    # Ground truth from the same tempo map.
    t = song.silence
    beats, downbeats, curve = [], [], []
    for b in range(total_beats + 1):
        beats.append(round(t, 5))
        if b % 4 == 0:
            downbeats.append(round(t, 5))
        if b < total_beats:
            if not curve or abs(curve[-1][1] - tempi[b]) > 1e-9:
                curve.append([round(t, 5), round(tempi[b], 3)])
            t += 60 / tempi[b]
    # Dominant tempo: the one held longest (seconds), to 0.5 BPM.
    held = {}
    for b in range(total_beats):
        key = round(tempi[b] * 2) / 2
        held[key] = held.get(key, 0) + 60 / tempi[b]
    dominant = max(held.items(), key=lambda kv: kv[1])[0]
    first_drums = 0
    acc = 0
    for sec in song.sections:
        if sec.drums:
            first_drums = acc
            break
        acc += sec.bars
    groove_start = beats[first_drums * 4]
    truth = {
        "name": song.name,
        "kind": "song",
        "seconds": round(t + 2.5, 3),
        "bpm": dominant,
        "tempoCurve": curve,
        "beats": beats,
        "downbeats": downbeats,
        "key": {"tonic": NOTE_NAMES[song.tonic], "mode": "minor" if song.minor else "major"},
        "grooveStart": round(groove_start, 5),
        "startsWithGroove": first_drums == 0 and song.fade_bars == 0,
        "hasDrums": any(s.drums for s in song.sections),
        "excluded": [],
        "note": song.note,
    }
    return [meta, drums, bass, chords, lead], truth


def render(mid, wav, soundfont, seconds):
    cmd = ["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RENDER_RATE), "-O", "s16", "-T",
           "wav", "-F", wav, soundfont, mid]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The synthesiser renders seconds of silence after the last note; cut at the song's end.
    with wave.open(wav, "rb") as r:
        params = r.getparams()
        frames = r.readframes(min(r.getnframes(), int(seconds * r.getframerate())))
    with wave.open(wav, "wb") as w:
        w.setparams(params)
        w.writeframes(frames)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("names", nargs="*")
    ap.add_argument("--render", action="store_true", help="render WAV files with FluidSynth")
    ap.add_argument("--soundfont", help="a General MIDI .sf2 file")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    soundfont = args.soundfont or next((s for s in SOUNDFONTS if os.path.exists(s)), None)
    if args.render and (not shutil.which("fluidsynth") or not soundfont):
        print("songgen: rendering needs fluidsynth and a General MIDI soundfont "
              "(scripts/setup installs both)", file=sys.stderr)
        return 2
    for song in songs():
        if args.names and song.name not in args.names:
            continue
        tracks, truth = build(song)
        base = os.path.join(args.outdir, song.name)
        write_midi(base + ".mid", tracks)
        with open(base + ".json", "w") as f:
            json.dump(truth, f, indent=1)
        if args.render:
            render(base + ".mid", base + ".wav", soundfont, truth["seconds"])
        print(base + (".wav" if args.render else ".mid"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
