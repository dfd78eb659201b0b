#!/usr/bin/python3
"""Checks the biquad filter effects of the built zef against scipy.

For every case the coefficients are designed here once more from the
audio-EQ cookbook formulas (and the fixed riaa and deemph designs), then:

- the coefficients zef prints with --plot data must equal them (relative
  error below 1e-12);
- zef's output of -22 dBFS white noise (stereo, 32-bit, no dither) must equal
  scipy.signal.lfilter of the same samples, rounded half away from zero, to
  the rounding of the 32-bit samples: no sample more than 1 off, and an
  error power below -160 dB of the signal's;
- scipy.signal.freqz of zef's coefficients must meet the response the
  design promises (corner at -3 dB, 0 dB peaks, shelf and peak gains, nulls,
  flat all-passes, riaa at 0 dB at 1 kHz and close to the analogue RIAA
  curve, deemph close to the 50/15 us de-emphasis).

As a second check, ffmpeg's two-pole filters and peaking equaliser, which
follow the same formulas, must give the same output to within one step of
the rounding. (Its shelves are designed otherwise and are not compared.)

Exit status 0 when every case passes, 1 otherwise.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal as ss

LN2 = math.log(2)
WIDTHS = "hkboqs"


def alpha_of(w0, fs, freq, width, wtype, A):
    s = math.sin(w0)
    if width == 0:
        return 0.0
    if wtype == "s":
        return s / 2 * math.sqrt((A + 1 / A) * (1 / width - 1) + 2)
    if wtype == "q":
        return s / (2 * width)
    if wtype == "o":
        return s * math.sinh(LN2 / 2 * width * w0 / s)
    if wtype == "b":
        return math.tan(math.pi * width / fs)
    return s / (2 * freq / width)  # Hz


def design(kind, fs, freq=0.0, width=0.0, wtype="h", gain=0.0):
    """(b, a) normalised by a0, in the cookbook's forms."""
    if wtype == "k":
        width, wtype = width * 1000, "h"
    A = 10 ** (gain / 40)
    w0 = 2 * math.pi * freq / fs
    c, s = math.cos(w0), math.sin(w0)
    al = alpha_of(w0, fs, freq, width, wtype, A)
    sa = 2 * math.sqrt(A) * al
    e = math.exp(-w0)
    if kind == "lpf":
        b, a = [(1 - c) / 2, 1 - c, (1 - c) / 2], [1 + al, -2 * c, 1 - al]
    elif kind == "hpf":
        b, a = [(1 + c) / 2, -(1 + c), (1 + c) / 2], [1 + al, -2 * c, 1 - al]
    elif kind == "bpf_csg":
        b, a = [s / 2, 0, -s / 2], [1 + al, -2 * c, 1 - al]
    elif kind == "bpf":
        b, a = [al, 0, -al], [1 + al, -2 * c, 1 - al]
    elif kind == "notch":
        b, a = [1, -2 * c, 1], [1 + al, -2 * c, 1 - al]
    elif kind == "apf":
        b, a = [1 - al, -2 * c, 1 + al], [1 + al, -2 * c, 1 - al]
    elif kind == "peak":
        b, a = [1 + al * A, -2 * c, 1 - al * A], [1 + al / A, -2 * c, 1 - al / A]
    elif kind == "low_shelf":
        b = [A * ((A + 1) - (A - 1) * c + sa), 2 * A * ((A - 1) - (A + 1) * c),
             A * ((A + 1) - (A - 1) * c - sa)]
        a = [(A + 1) + (A - 1) * c + sa, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - sa]
    elif kind == "high_shelf":
        b = [A * ((A + 1) + (A - 1) * c + sa), -2 * A * ((A - 1) + (A + 1) * c),
             A * ((A + 1) + (A - 1) * c - sa)]
        a = [(A + 1) - (A - 1) * c + sa, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - sa]
    elif kind == "lpf1":
        b, a = [1 - e, 0, 0], [1, -e, 0]
    elif kind == "hpf1":
        b, a = [(1 + e) / 2, -(1 + e) / 2, 0], [1, -e, 0]
    elif kind == "apf1":
        b, a = [e, -1, 0], [1, -e, 0]
    elif kind == "apf2":
        b, a = [1 - s, -2 * c, 1 + s], [1 + s, -2 * c, 1 - s]
    elif kind in ("band", "band_n"):
        if width == 0:
            width = freq / 2
        bw = width
        if wtype == "q":
            bw = freq / width
        elif wtype == "o":
            bw = freq * (2 ** width - 1) * 2 ** (-width / 2)
        a2 = math.exp(-2 * math.pi * bw / fs)
        a1 = -4 * a2 / (1 + a2) * c
        b0 = math.sqrt(1 - a1 * a1 / (4 * a2)) * (1 - a2)
        if kind == "band_n":
            b0 = math.sqrt(((1 + a2) ** 2 - a1 * a1) * (1 - a2) / (1 + a2))
        b, a = [b0, 0, 0], [1, a1, a2]
    else:
        raise ValueError(kind)
    return np.array(b) / a[0], np.array(a) / a[0]


def deemph(fs):
    f, S, g = {44100: (5283, 0.4845, -9.477), 48000: (5356, 0.479, -9.62)}[fs]
    return design("high_shelf", fs, f, S, "s", g)


RIAA = {
    44100: (-0.7218922000000001, -0.18605205450360002, -1.7007240000000001, 0.70293815242559),
    48000: (-0.7555521, -0.1646257112971, -1.7327655000000002, 0.7345534436225001),
    88200: (-0.8479577, -0.11276319925320001, -1.8554648, 0.8559721392529199),
    96000: (-0.8535330999999999, -0.11045951130062, -1.8666083, 0.86703828725602),
}


def riaa(fs):
    b1, b2, a1, a2 = RIAA[fs]
    b, a = np.array([1.0, b1, b2]), np.array([1.0, a1, a2])
    y = 2 * math.pi * 1000 / fs
    z = np.exp(-1j * y)
    g = abs(np.polyval(a[::-1], z) / np.polyval(b[::-1], z))
    return b * g, a


def analog_db(num, den, f):
    """dB of prod(1 + s t) over time constants num / den at f."""
    s = 2j * math.pi * f
    h = np.prod([1 + s * t for t in num]) / np.prod([1 + s * t for t in den])
    return 20 * math.log10(abs(h))


def riaa_curve(f):
    return analog_db([318e-6], [3180e-6, 75e-6], f) - analog_db([318e-6], [3180e-6, 75e-6], 1000)


def deemph_curve(f):
    return analog_db([15e-6], [50e-6], f)


def db(x):
    return 20 * math.log10(max(abs(x), 1e-300))


# (effect words, rate, (b, a), response checks [(Hz, dB, tolerance dB)], name)
def cases():
    c = []
    sq = math.sqrt(0.5)

    def add(words, fs, ba, checks=()):
        c.append((words, fs, ba, list(checks)))

    add("highpass 100", 44100, design("hpf", 44100, 100, sq, "q"),
        [(100, -3.0103, 1e-6), (0, -1e9, 0), (22050, 0, 1e-9)])
    add("highpass -1 200", 48000, design("hpf1", 48000, 200), [(24000, 0, 1e-9), (0, -1e9, 0)])
    add("highpass -2 300 2q", 44100, design("hpf", 44100, 300, 2, "q"), [(300, db(2), 1e-6)])
    add("highpass 1000 1o", 44100, design("hpf", 44100, 1000, 1, "o"))
    add("highpass 500 200h", 8000, design("hpf", 8000, 500, 200, "h"))
    add("highpass 2k 0.5k", 44100, design("hpf", 44100, 2000, 0.5, "k"))
    add("highpass 1", 44100, design("hpf", 44100, 1, sq, "q"), [(1, -3.0103, 1e-4)])
    add("lowpass 1000", 44100, design("lpf", 44100, 1000, sq, "q"),
        [(1000, -3.0103, 1e-6), (0, 0, 1e-9), (22050, -1e9, 0)])
    add("lowpass -1 3000", 44100, design("lpf1", 44100, 3000), [(0, 0, 1e-9)])
    add("lowpass 5k 0.3q", 48000, design("lpf", 48000, 5000, 0.3, "q"), [(5000, db(0.3), 1e-6)])
    add("lowpass 22050", 44100, design("lpf", 44100, 22050, sq, "q"), [(0, 0, 1e-9)])
    add("lowpass 20000 10q", 44100, design("lpf", 44100, 20000, 10, "q"), [(20000, 20, 1e-6)])
    add("bandpass 1000 100h", 44100, design("bpf", 44100, 1000, 100, "h"),
        [(1000, 0, 1e-9), (0, -1e9, 0), (22050, -1e9, 0)])
    add("bandpass -c 1000 2q", 44100, design("bpf_csg", 44100, 1000, 2, "q"),
        [(1000, db(2), 1e-9)])
    add("bandpass 3000 1o", 48000, design("bpf", 48000, 3000, 1, "o"), [(3000, 0, 1e-9)])
    add("bandpass 2000 300b", 44100, design("bpf", 44100, 2000, 300, "b"), [(2000, 0, 1e-9)])
    add("bandpass 1 0.5h", 44100, design("bpf", 44100, 1, 0.5, "h"), [(1, 0, 1e-6)])
    add("bandreject 1000 1q", 44100, design("notch", 44100, 1000, 1, "q"),
        [(1000, -1e9, 0), (0, 0, 1e-9), (22050, 0, 1e-9)])
    add("bandreject 60 5h", 8000, design("notch", 8000, 60, 5, "h"), [(60, -1e9, 0)])
    flat = [(f, 0, 1e-9) for f in (0, 50, 1000, 5000, 20000)]
    add("allpass 1000 0.7q", 44100, design("apf", 44100, 1000, 0.7, "q"), flat)
    add("allpass -1 500", 44100, design("apf1", 44100, 500), flat)
    add("allpass -2 800", 44100, design("apf2", 44100, 800), flat)
    add("bass +6", 44100, design("low_shelf", 44100, 100, 0.5, "s", 6),
        [(0, 6, 1e-9), (100, 3, 1e-9), (22050, 0, 1e-9)])
    add("bass -10 200", 48000, design("low_shelf", 48000, 200, 0.5, "s", -10),
        [(0, -10, 1e-9), (200, -5, 1e-9)])
    add("bass 6 300 0.8s", 44100, design("low_shelf", 44100, 300, 0.8, "s", 6), [(0, 6, 1e-9)])
    add("bass 6 300 1s", 44100, design("low_shelf", 44100, 300, 1, "s", 6), [(300, 3, 1e-9)])
    add("bass 3 150 1q", 44100, design("low_shelf", 44100, 150, 1, "q", 3), [(0, 3, 1e-9)])
    add("treble -6", 44100, design("high_shelf", 44100, 3000, 0.5, "s", -6),
        [(22050, -6, 1e-9), (3000, -3, 1e-9), (0, 0, 1e-9)])
    add("treble 5 5000 2o", 48000, design("high_shelf", 48000, 5000, 2, "o", 5),
        [(24000, 5, 1e-9)])
    add("equalizer 1000 1q -6", 44100, design("peak", 44100, 1000, 1, "q", -6),
        [(1000, -6, 1e-9), (0, 0, 1e-9), (22050, 0, 1e-9)])
    add("equalizer 300 2o 10", 44100, design("peak", 44100, 300, 2, "o", 10), [(300, 10, 1e-9)])
    add("equalizer 5k 500h -3", 48000, design("peak", 48000, 5000, 500, "h", -3),
        [(5000, -3, 1e-9)])
    add("equalizer 20 50q 6", 44100, design("peak", 44100, 20, 50, "q", 6), [(20, 6, 1e-6)])
    add("band 1000", 44100, design("band", 44100, 1000))
    add("band -n 1000 100h", 44100, design("band_n", 44100, 1000, 100, "h"))
    add("band 2000 2q", 48000, design("band", 48000, 2000, 2, "q"))
    add("band 500 1o", 44100, design("band", 44100, 500, 1, "o"))
    for fs in (44100, 48000):
        add("deemph", fs, deemph(fs),
            [(f, deemph_curve(f), 0.1) for f in (100, 1000, 3000, 6000, 10000, 16000)])
    for fs in (44100, 48000, 88200, 96000):
        tol = 0.5 if fs < 88200 else 0.1
        add("riaa", fs, riaa(fs),
            [(1000, 0, 1e-9)] + [(f, riaa_curve(f), tol) for f in (20, 100, 500, 5000, 15000)])
    add("biquad 0.5 0.2 0.1 1.5 -0.3 0.2", 44100,
        (np.array([0.5, 0.2, 0.1]) / 1.5, np.array([1.5, -0.3, 0.2]) / 1.5))
    return c


def round_half_away(y):
    r = np.trunc(y + np.copysign(0.5, y))
    return np.clip(r, -2147483648, 2147483647)


def plotted(zef, words, fs, workdir):
    proc = subprocess.run([zef, "--plot", "data", "-r", str(fs), "-c", "1", "-n", "-n"] +
                          words.split(), cwd=workdir, capture_output=True, text=True)
    nums = [float(line) for line in proc.stdout.splitlines()
            if line.strip() and not line.startswith("#")]
    if len(nums) != 6:
        return None, proc.stdout + proc.stderr
    return (np.array(nums[:3]), np.array(nums[3:])), None


# zef's words and ffmpeg's filter for the same design.
FFMPEG_CASES = [
    ("highpass 100", "highpass=f=100:t=q:w=0.7071067811865476"),
    ("highpass 300 1o", "highpass=f=300:t=o:w=1"),
    ("lowpass 1000 2q", "lowpass=f=1000:t=q:w=2"),
    ("lowpass 300 100h", "lowpass=f=300:t=h:w=100"),
    ("bandpass 1000 2q", "bandpass=f=1000:t=q:w=2"),
    ("bandpass -c 1000 2q", "bandpass=f=1000:t=q:w=2:csg=1"),
    ("bandreject 1000 2q", "bandreject=f=1000:t=q:w=2"),
    ("allpass 1000 2q", "allpass=f=1000:t=q:w=2"),
    ("equalizer 1000 1q -6", "equalizer=f=1000:t=q:w=1:g=-6"),
    ("equalizer 5k 2o 4", "equalizer=f=5000:t=o:w=2:g=4"),
]


def noise(rng, n):
    x = np.round(rng.standard_normal((n, 2)) * 10 ** (-22 / 20) * 2 ** 31)
    return np.clip(x, -2 ** 31, 2 ** 31 - 1).astype("<i4")


def compare(got, want, limit_db):
    """Errors of got against want (arrays of samples as floats)."""
    if got.shape != want.shape:
        return ["%d samples, expected %d" % (got.size, want.size)]
    diff = got - want
    worst = np.max(np.abs(diff))
    power = np.sum(diff ** 2) / max(np.sum(want ** 2), 1)
    rel_db = 10 * math.log10(power) if power > 0 else -math.inf
    if worst > 1 or rel_db > limit_db:
        return ["output differs: %g at most, %.1f dB" % (worst, rel_db)]
    return []


def ffmpeg_cases(zef, rng, workdir):
    failures = 0
    fs = 44100
    x = noise(rng, 20000)
    src = os.path.join(workdir, "in.s32")
    ours = os.path.join(workdir, "ours.s32")
    theirs = os.path.join(workdir, "theirs.s32")
    x.tofile(src)
    for words, af in FFMPEG_CASES:
        errors = []
        proc = subprocess.run([zef, "-D", "-r", str(fs), "-c", "2", src, ours] + words.split(),
                              capture_output=True, text=True)
        ff = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1",
                             "-filter_threads", "1", "-f", "s32le", "-ar", str(fs), "-ac", "2",
                             "-i", src, "-af", af, "-f", "s32le", theirs],
                            capture_output=True, text=True)
        if proc.returncode or ff.returncode:
            errors.append("zef %r, ffmpeg %r" % (proc.stderr, ff.stderr))
        else:
            # ffmpeg rounds its outputs its own way: one step apart at most.
            errors = compare(np.fromfile(ours, "<i4").astype(np.float64),
                             np.fromfile(theirs, "<i4").astype(np.float64), -140)
        if errors:
            failures += 1
            print("FAIL %s against ffmpeg %s: %s" % (words, af, "; ".join(errors)))
        else:
            print("ok   %s against ffmpeg %s" % (words, af))
    return failures


def main():
    np.set_printoptions(precision=17)
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    args = ap.parse_args()
    rng = np.random.default_rng(20241221)
    failures = 0
    with tempfile.TemporaryDirectory() as workdir:
        for words, fs, (b, a), checks in cases():
            label = "%s at %d Hz" % (words, fs)
            errors = []

            got, text = plotted(args.zef, words, fs, workdir)
            if got is None:
                errors.append("no coefficients from --plot data: %r" % text)
            else:
                gb, ga = got
                ref = np.concatenate([b, a])
                rel = np.max(np.abs(np.concatenate([gb, ga]) - ref)) / np.max(np.abs(ref))
                if rel > 1e-12:
                    errors.append("coefficients %s %s, expected %s %s" % (gb, ga, b, a))
                for f, want, tol in checks:
                    h = ss.freqz(gb, ga, worN=[f], fs=fs)[1][0]
                    have = db(h)
                    if want < -1e8:
                        if abs(h) > 1e-6:
                            errors.append("at %g Hz: %.6f dB, expected a null" % (f, have))
                    elif abs(have - want) > tol:
                        errors.append("at %g Hz: %.6f dB, expected %.6f" % (f, have, want))

            x = noise(rng, 20000)
            src = os.path.join(workdir, "in.s32")
            out = os.path.join(workdir, "out.s32")
            x.tofile(src)
            proc = subprocess.run([args.zef, "-D", "-r", str(fs), "-c", "2", src, out] +
                                  words.split(), capture_output=True, text=True)
            if proc.returncode != 0 or proc.stderr:
                errors.append("zef: status %d, %r" % (proc.returncode, proc.stderr))
            else:
                y = np.fromfile(out, "<i4").reshape(-1, 2).astype(np.float64)
                ref = np.stack([round_half_away(ss.lfilter(b, a, x[:, ch].astype(np.float64)))
                                for ch in range(2)], axis=1)
                errors += compare(y, ref, -160)
            if errors:
                failures += 1
                print("FAIL %s: %s" % (label, "; ".join(errors)))
            else:
                print("ok   %s" % label)
        if shutil.which("ffmpeg"):
            failures += ffmpeg_cases(args.zef, rng, workdir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
