"""Trace checks shared by the live window tests: does the frames' energy follow a click track?"""


def energy_rises(rows, t0, t1, beat=0.5):
    """Times in [t0, t1] where a frame's energy rises through 0.1, the gaps between them, and
    how many gaps are whole beats. A busy machine may drop a frame on a click (a gap of two
    beats) or show it a frame late, so a gap counts when it is a whole number of beats give or
    take 80 ms."""
    rises, prev = [], 1.0
    for r in rows:
        if t0 <= r["t"] <= t1:
            e = r["energy"]
            if e > 0.1 and prev <= 0.1:
                rises.append(r["t"])
            prev = e
    gaps = [b - a for a, b in zip(rises, rises[1:])]
    on_beat = sum(1 for g in gaps if round(g / beat) >= 1 and abs(g - beat * round(g / beat)) <= 0.08)
    return rises, gaps, on_beat
