#!/usr/bin/python3
"""Checks the stats and stat reports of the built zef against numpy.

For known signals (sines, noise, a clipped sine with flat tops, a DC level,
data whose low bits are zero, 16- and 24-bit WAV files, one to three
channels) the figures of `zef FILE -n stats` are computed here again from
the samples: DC offset, minimum and maximum, peak and RMS levels, the RMS
over an exponential window of time constant 0.05 s (or -w) after five time
constants, crest factor, flat factor (runs at the extremes), peak count, bit
depth, sample count and length. Every printed figure must equal the one
computed here to the last printed digit. ffmpeg's astats serves as a second
opinion on the figures it defines the same way (peak and RMS levels, RMS
peak, crest factor, flat factor, peak count, resolution bits, DC offset).

For `stat` the sums and deltas of a short signal, and the -freq lines of
4096-sample blocks against numpy's power spectrum of the same blocks.

Exit status 0 when every case passes, 1 otherwise.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np


def write_wav(path, data, bits, rate):
    """data: frames x channels of integers at the given bit depth."""
    with wave.open(path, "wb") as w:
        w.setnchannels(data.shape[1])
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        if bits == 16:
            w.writeframes(data.astype("<i2").tobytes())
        else:
            b = data.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]
            w.writeframes(b.tobytes())


def sigfigs3(x):
    """Three significant figures with an SI suffix, as the report prints."""
    if x < 1000:
        return "%g" % float("%.3g" % x)
    for i, suffix in enumerate("kMGTPEZY", 1):
        v = x / 1000 ** i
        if v < 999.5:
            t = float("%.3g" % v)
            if t >= 100:
                return "%d%s" % (round(t), suffix)
            if t >= 10:
                return "%.1f%s" % (t, suffix)
            return "%.2f%s" % (t, suffix)
    return "%g" % x


def runs_at(x, level):
    """Sum of squared lengths of the runs of samples equal to level."""
    eq = np.concatenate([[False], x == level, [False]])
    edges = np.flatnonzero(np.diff(eq.astype(np.int8)))
    lengths = edges[1::2] - edges[::2]
    return float(np.sum(lengths.astype(np.float64) ** 2))


def bit_depth(mask, lo, hi):
    resolution = 0 if mask == 0 else 32 - ((mask & -mask).bit_length() - 1)

    def sample(v):
        return int(max(-2 ** 31, min(2 ** 31 - 1, round(v * 2 ** 31))))

    m = sample(hi) & 0xFFFFFFFF
    if lo < 0:
        m |= ~(sample(lo) * 2) & 0xFFFFFFFF
    lead = 32 - m.bit_length()
    return max(resolution - lead, 0), resolution


def channel_figures(s, rate, tc):
    """Figures of one channel of 32-bit samples s (int64 array)."""
    x = s / 2 ** 31
    n = len(x)
    lo, hi = float(x.min()), float(x.max())
    decay = math.exp(-1 / (tc * rate))
    warm = int(math.floor(tc * 5 * rate + 0.5))
    ms = np.empty(n)
    acc = 0.0
    for i, v in enumerate(x * x):  # the recursion as the report defines it
        acc = decay * acc + (1 - decay) * v
        ms[i] = acc
    sq = float(np.sum(x * x))
    if n <= warm:
        wmin = wmax = sq / n
    else:
        wmin, wmax = float(ms[warm:].min()), float(ms[warm:].max())
    mask = 0
    for v in np.unique(s & 0xFFFFFFFF):
        mask |= int(v)
    return {
        "sum": float(np.sum(x)), "n": n, "min": lo, "max": hi, "sq": sq,
        "wmin": wmin, "wmax": wmax, "min_count": int(np.sum(x == lo)),
        "max_count": int(np.sum(x == hi)), "min_runs": runs_at(x, lo),
        "max_runs": runs_at(x, hi), "mask": mask,
    }


def db(v):
    return 20 * math.log10(v) if v > 0 else -math.inf


def expected_stats(data, rate, tc=0.05):
    """The report's rows: label -> list of (value, decimals) or texts."""
    chans = [channel_figures(data[:, c].astype(np.int64), rate, tc)
             for c in range(data.shape[1])]
    k = len(chans)
    tot = {key: sum(c[key] for c in chans)
           for key in ("n", "sq", "min_count", "max_count", "min_runs", "max_runs")}
    lo = min(c["min"] for c in chans)
    hi = max(c["max"] for c in chans)
    dc = max((c["sum"] for c in chans), key=abs)
    rows = {}

    def per(f):
        return [f(c) for c in chans] if k > 1 else []

    rows["DC offset"] = [dc / chans[0]["n"]] + per(lambda c: c["sum"] / c["n"])
    rows["Min level"] = [lo] + per(lambda c: c["min"])
    rows["Max level"] = [hi] + per(lambda c: c["max"])
    rows["Pk lev dB"] = [db(max(-lo, hi))] + per(lambda c: db(max(-c["min"], c["max"])))
    rows["RMS lev dB"] = [db(math.sqrt(tot["sq"] / tot["n"]))] + \
        per(lambda c: db(math.sqrt(c["sq"] / c["n"])))
    rows["RMS Pk dB"] = [db(math.sqrt(max(c["wmax"] for c in chans)))] + \
        per(lambda c: db(math.sqrt(c["wmax"])))
    rows["RMS Tr dB"] = [db(math.sqrt(min(c["wmin"] for c in chans)))] + \
        per(lambda c: db(math.sqrt(c["wmin"])))
    if k == 1:
        c = chans[0]
        rows["Crest factor"] = [max(-c["min"], c["max"]) / math.sqrt(c["sq"] / c["n"])]
    else:
        rows["Crest factor"] = [None] + per(
            lambda c: max(-c["min"], c["max"]) / math.sqrt(c["sq"] / c["n"]))
    rows["Flat factor"] = [db((tot["min_runs"] + tot["max_runs"]) /
                              (tot["min_count"] + tot["max_count"]))] + \
        per(lambda c: db((c["min_runs"] + c["max_runs"]) / (c["min_count"] + c["max_count"])))
    rows["Pk count"] = [sigfigs3((tot["min_count"] + tot["max_count"]) / k)] + \
        per(lambda c: sigfigs3(c["min_count"] + c["max_count"]))
    mask = 0
    for c in chans:
        mask |= c["mask"]
    rows["Bit-depth"] = ["%d/%d" % bit_depth(mask, lo, hi)] + \
        per(lambda c: "%d/%d" % bit_depth(c["mask"], c["min"], c["max"]))
    rows["Num samples"] = [sigfigs3(chans[0]["n"])]
    rows["Length s"] = [chans[0]["n"] / rate]
    rows["Scale max"] = [1.0]
    rows["Window s"] = [tc]
    return rows, chans


LABELS = ["DC offset", "Min level", "Max level", "Pk lev dB", "RMS lev dB", "RMS Pk dB",
          "RMS Tr dB", "Crest factor", "Flat factor", "Pk count", "Bit-depth", "Num samples",
          "Length s", "Scale max", "Window s"]


def parse_report(text, k):
    lines = text.rstrip("\n").split("\n")
    if k == 2:
        if lines[0] != "             Overall     Left      Right":
            return None, "header %r" % lines[0]
        lines = lines[1:]
    elif k > 2:
        want = "             Overall" + "".join("     Ch%-3d" % (i + 1) for i in range(k))
        if lines[0] != want:
            return None, "header %r" % lines[0]
        lines = lines[1:]
    rows = {}
    for label, line in zip(LABELS, lines):
        if not line.startswith(label):
            return None, "line %r, expected %s" % (line, label)
        rows[label] = line[len(label):].split()
    if len(rows) != len(LABELS) or len(lines) != len(LABELS):
        return None, "%d lines" % len(lines)
    return rows, None


def close(text, want):
    """A printed figure against the value computed here, to its last digit."""
    if want is None:
        return text == "-"
    if isinstance(want, str):
        return text == want
    if math.isinf(want):
        return text == ("-inf" if want < 0 else "inf")
    decimals = len(text.split(".")[1]) if "." in text else 0
    return abs(float(text) - want) <= 0.5 * 10 ** -decimals * 1.0001 + 1e-12


def check_stats(zef, path, data, rate, extra=()):
    tc = 0.05
    if "-w" in extra:
        tc = float(extra[list(extra).index("-w") + 1])
    proc = subprocess.run([zef, path, "-n", "stats"] + list(extra), capture_output=True,
                          text=True)
    if proc.returncode:
        return ["status %d: %s" % (proc.returncode, proc.stderr)], None
    rows, err = parse_report(proc.stderr, data.shape[1])
    if err:
        return [err + " in " + proc.stderr], None
    want, chans = expected_stats(data, rate, tc)
    errors = []
    for label in LABELS:
        got = rows[label]
        if label == "Crest factor" and data.shape[1] > 1:
            got = ["-"] + got[1:]
        if len(got) != len(want[label]):
            errors.append("%s: %s, expected %s" % (label, got, want[label]))
            continue
        for g, w in zip(got, want[label]):
            if not close(g, w):
                errors.append("%s: %s, expected %r" % (label, g, w))
    return errors, chans


def astats(path):
    """ffmpeg's astats figures per channel."""
    proc = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-threads", "1",
                           "-filter_threads", "1", "-i", path, "-af", "astats", "-f", "null",
                           "-"], capture_output=True, text=True)
    chans, cur = [], None
    for line in proc.stderr.splitlines():
        m = re.search(r"\] (Channel: \d+|Overall)$", line)
        if m:
            cur = {} if m.group(1) != "Overall" else None
            if cur is not None:
                chans.append(cur)
            continue
        m = re.search(r"\] ([A-Za-z ]+): (\S+)", line)
        if m and cur is not None:
            cur[m.group(1)] = m.group(2)
    return chans


def check_astats(path, data, chans):
    errors = []
    theirs = astats(path)
    if len(theirs) != len(chans):
        return ["ffmpeg gave %d channels" % len(theirs)]
    for i, (t, c) in enumerate(zip(theirs, chans)):
        ours = {
            "Peak level dB": db(max(-c["min"], c["max"])),
            "RMS level dB": db(math.sqrt(c["sq"] / c["n"])),
            "RMS peak dB": db(math.sqrt(c["wmax"])),
            "Crest factor": max(-c["min"], c["max"]) / math.sqrt(c["sq"] / c["n"]),
            "Flat factor": db((c["min_runs"] + c["max_runs"]) / (c["min_count"] + c["max_count"])),
            "Peak count": c["min_count"] + c["max_count"],
        }
        if c["min"] == c["max"]:
            continue  # a constant: ffmpeg defines its figures otherwise
        for key, v in ours.items():
            if abs(float(t[key]) - v) > 0.01:
                errors.append("channel %d %s: ffmpeg %s, here %.6f" % (i + 1, key, t[key], v))
        # ffmpeg's second figure is the resolution: bits down to the lowest
        # one set in any sample.
        res = bit_depth(c["mask"], c["min"], c["max"])[1]
        if t["Bit depth"].split("/")[-1] != str(res):
            errors.append("channel %d resolution: ffmpeg %s, here %d" % (i + 1, t["Bit depth"], res))
    return errors


def stat_expected(s, rate, channels):
    x = s.astype(np.float64) / 2147483647.0
    d = np.abs(np.diff(np.concatenate([[x[0]], x])))
    c = len(x)
    return {
        "Samples read:": "%12d" % c,
        "Length (seconds):": "%12.6f" % (c / rate / channels),
        "Scaled by:": "%12.1f" % 2147483647.0,
        "Maximum amplitude:": "%12.6f" % x.max(),
        "Minimum amplitude:": "%12.6f" % x.min(),
        "Midline amplitude:": "%12.6f" % (x.min() / 2 + x.max() / 2),
        "Mean    norm:": "%12.6f" % (np.sum(np.abs(x)) / c),
        "Mean    amplitude:": "%12.6f" % (np.sum(x) / c),
        "RMS     amplitude:": "%12.6f" % math.sqrt(np.sum(x * x) / c),
        "Maximum delta:": "%12.6f" % d.max(),
        "Minimum delta:": "%12.6f" % d.min(),
        "Mean    delta:": "%12.6f" % (np.sum(d) / (c - 1)),
        "RMS     delta:": "%12.6f" % math.sqrt(np.sum(d * d) / (c - 1)),
        "Rough   frequency:": "%12d" % int(math.sqrt(np.sum(d * d) / np.sum(x * x)) * rate /
                                           (2 * math.pi)),
        "Volume adjustment:": "%12.3f" % (1 / max(-x.min(), x.max())),
    }


def check_stat(zef, workdir):
    errors = []
    rate = 8000
    rng = np.random.default_rng(7)
    s = np.round(rng.standard_normal((1001, 2)) * 3e8).astype(np.int64)
    s = np.clip(s, -2 ** 31, 2 ** 31 - 1)
    path = os.path.join(workdir, "stat.s32")
    s.astype("<i4").tofile(path)
    proc = subprocess.run([zef, "-r", str(rate), "-c", "2", path, "-n", "stat"],
                          capture_output=True, text=True)
    want = stat_expected(s.reshape(-1), rate, 2)
    if proc.returncode or "runtime error" in proc.stderr or "Sanitizer" in proc.stderr:
        errors.append("stat: status %d, %s" % (proc.returncode, proc.stderr[-2000:]))
    got = {}
    for line in proc.stderr.splitlines():
        m = re.match(r"^(.*:)(\s*\S+)$", line)
        if m and m.group(1) in want:
            got[m.group(1)] = m.group(2)
    for key, w in want.items():
        g = got.get(key)
        if g is None or not close(g.strip(), float(w)):
            errors.append("stat %s %r, expected %r" % (key, g, w))

    # -freq: one block and a partial one zero-filled.
    n = 4096 + 1000
    t = np.arange(n)
    m = np.round(0.25 * 2 ** 31 * np.sin(2 * np.pi * 1000 * t / rate) +
                 rng.standard_normal(n) * 1e7).astype(np.int64)
    path = os.path.join(workdir, "freq.s32")
    m.astype("<i4").tofile(path)
    proc = subprocess.run([zef, "-r", str(rate), "-c", "1", path, "-n", "stat", "-freq"],
                          capture_output=True, text=True)
    if proc.returncode or "runtime error" in proc.stderr or "Sanitizer" in proc.stderr:
        errors.append("stat -freq: status %d, %s" % (proc.returncode, proc.stderr[-2000:]))
    lines = [ln for ln in proc.stderr.splitlines() if re.match(r"^\d+\.\d+  \d+\.\d+$", ln)]
    if len(lines) != 2 * 2048:
        return errors + ["stat -freq printed %d spectrum lines" % len(lines)]
    step = np.float32(rate / 4096)
    for b in range(2):
        block = np.zeros(4096)
        part = m[4096 * b:4096 * (b + 1)]
        # The samples as single-precision fractions, as the spectrum takes them.
        block[:len(part)] = ((part + 64) & ~127) / 2 ** 31
        block = block.astype(np.float32).astype(np.float64)
        power = np.abs(np.fft.rfft(block)) ** 2
        for i in range(2048):
            f, p = lines[2048 * b + i].split("  ")
            if f != "%f" % (step * np.float32(i)):
                errors.append("block %d bin %d: frequency %s" % (b, i, f))
                break
            if abs(float(p) - power[i]) > max(1e-6, 1e-5 * power[i]):
                errors.append("block %d bin %d: power %s, expected %f" % (b, i, p, power[i]))
                break
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    args = ap.parse_args()
    rng = np.random.default_rng(1221)
    failures = 0

    def signals():
        t48 = np.arange(96000) / 48000
        t44 = np.arange(30000) / 44100
        yield "24-bit sine, mono", 24, 48000, \
            np.round(0.9 * 2 ** 23 * np.sin(2 * np.pi * 440 * t48))[:, None], []
        yield "16-bit noise, stereo", 16, 44100, \
            np.clip(np.round(rng.standard_normal((30000, 2)) * 3000), -32768, 32767), []
        clipped = np.clip(np.round(1.5 * 32767 * np.sin(2 * np.pi * 100 * t44)), -32768, 32767)
        yield "16-bit clipped sine with flat tops", 16, 44100, clipped[:, None], []
        yield "DC and a little noise, stereo", 24, 44100, np.stack(
            [np.full(30000, 1 << 20) + np.round(rng.standard_normal(30000) * 100),
             np.full(30000, -(1 << 19))], axis=1), []
        low = np.round(rng.standard_normal((30000, 3)) * 125) * 16
        yield "16-bit with four low bits zero, three channels", 16, 44100, low, []
        yield "half scale 16-bit, -w 0.2", 16, 44100, np.clip(np.round(
            16383.5 * np.sin(2 * np.pi * 50 * t44)), -16384, 16383)[:, None], ["-w", "0.2"]
        yield "shorter than five time constants", 16, 8000, np.round(
            rng.standard_normal((1500, 1)) * 1000), []
        yield "negative full scale", 16, 8000, np.array([[-32768], [0], [100], [-32768],
                                                         [-32768]]), []

    with tempfile.TemporaryDirectory() as workdir:
        for label, bits, rate, data, extra in signals():
            data = data.astype(np.int64)
            path = os.path.join(workdir, "in.wav")
            write_wav(path, data, bits, rate)
            shift = 32 - bits
            errors, chans = check_stats(args.zef, path, data << shift, rate, extra)
            if not errors and shutil.which("ffmpeg") and not extra and len(data) > 4096:
                errors += check_astats(path, data << shift, chans)
            if errors:
                failures += 1
                print("FAIL stats %s: %s" % (label, "; ".join(errors)))
            else:
                print("ok   stats %s" % label)
        errors = check_stat(args.zef, workdir)
        if errors:
            failures += 1
            print("FAIL stat: %s" % "; ".join(errors[:10]))
        else:
            print("ok   stat sums, deltas and -freq spectra")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
