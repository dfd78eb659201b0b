#!/usr/bin/python3
"""Checks reverb, compand and mcompand of the built zef against numpy/scipy.

- reverb: a numpy model of the reverberator (single-precision damped combs and
  all-passes, sizes floor(... + 0.5) with r = Fs / 44100, the pre-delay queue,
  the stereo cross-mix) must give zef's output sample by sample (at most one
  step of the last conversion apart) for mono, mono made stereo and stereo
  input, wet-only or mixed, at several rates.
- compand: steady sines from -90 to 0 dB, with an instant attack and a slow
  decay, must come out at the level the transfer function gives (straight
  pieces and knee quadratics computed here), within 0.05 dB; ffmpeg's compand
  with the same points is a rough second opinion away from the knees.
- mcompand: the logged crossover polynomials must be scipy's second-order
  Butterworth designs squared, their low and high responses (freqz) must sum
  to a flat magnitude, and the output of two unity bands must be the input
  filtered by both halves (lfilter) and summed.

Exit status 0 when every check passes, 1 otherwise.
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

F32 = np.float32
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def run_zef(zef, args, stderr=False):
    p = subprocess.run([zef] + args, capture_output=True)
    if p.returncode != 0:
        raise RuntimeError("zef %s: %s" % (args, p.stderr.decode()))
    return p.stderr.decode() if stderr else p


def process(zef, tmp, x, rate, effect, channels=1, out_channels=None):
    """x: int32 array (frames x channels); returns zef's int32 output."""
    inp = os.path.join(tmp, "in.s32")
    out = os.path.join(tmp, "out.s32")
    x.astype("<i4").tofile(inp)
    args = ["-r", str(rate), "-c", str(channels), inp]
    if out_channels:
        args += ["-c", str(out_channels)]
    run_zef(zef, args + [out] + effect)
    y = np.fromfile(out, dtype="<i4")
    return y.reshape(-1, out_channels or channels)


# ---- reverb ---------------------------------------------------------------

COMBS = [1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617]
ALLPASSES = [225, 341, 441, 556]


def to_f32(s):
    s = int(s)
    if s >= 2147483584:
        return F32(1.0)
    return F32(((s + 64) & ~127) / 2147483648.0)


def to_sample(v):
    x = F32(v) * F32(2147483648.0)
    if x < F32(-2147483648.0):
        return -2147483648
    if x >= F32(2147483648.0):
        return 2147483647
    return int(x)  # toward zero


class Reverberator:
    def __init__(self, rate, reverberance, damping, room, depth, pre_ms, wet_gain):
        self.feedback = F32(1 - math.exp((reverberance + 10.03206824676719755) /
                                         -28.12664140627284226))
        self.damping = F32(damping / 100 * 0.3 + 0.2)
        self.gain = F32(10 ** (wet_gain / 20) * 0.015)
        self.queue = [F32(0)] * int(math.floor(pre_ms / 1000 * rate + 0.5))
        d = depth / 100
        scale = room / 100 * 0.9 + 0.1
        r = rate / 44100
        self.banks = []
        for b in range(int(math.ceil(d)) + 1):
            o = b * d * 12
            sign = 1
            combs, alls = [], []
            for k in range(8):
                n = int(math.floor((COMBS[k] + sign * o) * scale * r + 0.5))
                combs.append([[F32(0)] * n, 0, F32(0)])
                sign = -sign
            for k in range(4):
                n = int(math.floor((ALLPASSES[k] + sign * o) * r + 0.5))
                alls.append([[F32(0)] * n, 0])
                sign = -sign
            self.banks.append((combs, alls))

    def step(self, x):
        """Takes one input value, returns the wet value of each bank."""
        self.queue.append(x)
        x = self.queue.pop(0)
        wet = []
        for combs, alls in self.banks:
            total = F32(0)
            for c in combs:
                buf, pos, store = c
                y = buf[pos]
                store = F32(y + F32(F32(store - y) * self.damping))
                buf[pos] = F32(x + F32(store * self.feedback))
                c[1] = pos - 1 if pos else len(buf) - 1
                c[2] = store
                total = F32(total + y)
            for a in alls:
                buf, pos = a
                y = buf[pos]
                buf[pos] = F32(total + F32(y * F32(0.5)))
                a[1] = pos - 1 if pos else len(buf) - 1
                total = F32(y - total)
            wet.append(F32(total * self.gain))
        return wet


def reverb_model(x, rate, wet_only, params):
    reverberance, damping, room, depth, pre_ms, wet_gain = params
    n, channels = x.shape
    dry = F32(0 if wet_only else 1)
    if channels == 2 and depth:
        l = Reverberator(rate, reverberance, damping, room, depth, pre_ms, wet_gain)
        r = Reverberator(rate, reverberance, damping, room, depth, pre_ms, wet_gain)
        out = np.zeros((n, 2), dtype=np.int64)
        for i in range(n):
            xl, xr = to_f32(x[i, 0]), to_f32(x[i, 1])
            wl, wr = l.step(xl), r.step(xr)
            out[i, 0] = to_sample(F32(dry * xl) + F32(F32(wl[0] + wr[0]) / F32(2)))
            out[i, 1] = to_sample(F32(dry * xr) + F32(F32(wl[1] + wr[1]) / F32(2)))
        return out
    if channels > 2:
        depth = 0
    sides = 2 if channels == 1 and depth else 1
    out = np.zeros((n, channels * sides), dtype=np.int64)
    for c in range(channels):
        rv = Reverberator(rate, reverberance, damping, room, depth, pre_ms, wet_gain)
        for i in range(n):
            xv = to_f32(x[i, c])
            w = rv.step(xv)
            for s in range(sides):
                out[i, c * sides + s] = to_sample(F32(dry * xv) + w[s])
    return out


def check_reverb(zef, tmp):
    rng = np.random.default_rng(5)
    cases = [
        # (rate, channels, wet_only, params)
        (44100, 1, True, (50, 50, 100, 0, 0, 0)),
        (44100, 1, False, (50, 50, 100, 100, 0, 0)),
        (44100, 2, True, (70, 30, 80, 60, 10, 3)),
        (44100, 2, False, (50, 50, 100, 0, 0, 0)),
        (22050, 1, True, (90, 80, 40, 100, 5, -4)),
        (48000, 3, False, (20, 10, 60, 0, 2, 0)),
    ]
    for rate, channels, wet_only, params in cases:
        n = 3000
        x = np.zeros((n, channels), dtype=np.int64)
        x[:300] = rng.integers(-2 ** 30, 2 ** 30, size=(300, channels))
        effect = ["reverb"] + (["-w"] if wet_only else []) + ["%g" % p for p in params]
        want = reverb_model(x, rate, wet_only, params)
        got = process(zef, tmp, x, rate, effect, channels, want.shape[1])
        ok = got.shape == want.shape
        diff = int(np.max(np.abs(got.astype(np.int64) - want))) if ok else -1
        check(ok and diff <= 1, "reverb %s at %d Hz, %d channel(s): largest difference %d" %
              (" ".join(effect[1:]), rate, channels, diff))
        # The wet path starts at the pre-delay plus the shortest comb.
        if wet_only:
            pre = int(math.floor(params[4] / 1000 * rate + 0.5))
            first = int(math.floor(1116 * (params[2] / 100 * 0.9 + 0.1) * rate / 44100 + 0.5))
            nz = np.nonzero(np.any(got != 0, axis=1))[0]
            check(len(nz) and nz[0] == pre + first,
                  "reverb wet path starts at sample %d (pre-delay %d + comb %d)" %
                  (nz[0] if len(nz) else -1, pre, first))


# ---- compand --------------------------------------------------------------

LN = math.log(10) / 20


def transfer_curve(points, knee, gain):
    """The output level (dB) for input levels (dB), from the description:
    straight pieces in (in, out - in) with rounded corners."""
    pts = [(x, y - x) for x, y in points]
    if pts[-1][0] != 0:
        pts.append((0.0, 0.0))
    pts.insert(0, (pts[0][0] - 2 * knee, pts[0][1]))
    i = 1
    while i + 1 < len(pts):
        g1 = (pts[i][1] - pts[i - 1][1]) / (pts[i][0] - pts[i - 1][0])
        g2 = (pts[i + 1][1] - pts[i][1]) / (pts[i + 1][0] - pts[i][0])
        if g1 == g2:
            del pts[i]
        else:
            i += 1
    pts = [(x, y + gain) for x, y in pts]
    pieces = []  # (x0, x1, function of x)
    frm = pts[0]
    for i in range(1, len(pts) - 1):
        L, P, N = frm, pts[i], pts[i + 1]
        l1 = math.hypot(P[0] - L[0], P[1] - L[1])
        l2 = math.hypot(N[0] - P[0], N[1] - P[1])
        r1, r2 = min(knee, l1), min(knee, l2 / 2)
        S = (P[0] - r1 * (P[0] - L[0]) / l1, P[1] - r1 * (P[1] - L[1]) / l1)
        E = (P[0] + r2 * (N[0] - P[0]) / l2, P[1] + r2 * (N[1] - P[1]) / l2)
        G = ((S[0] + P[0] + E[0]) / 3, (S[1] + P[1] + E[1]) / 3)
        slope = (P[1] - L[1]) / (P[0] - L[0])
        pieces.append((frm[0], S[0], lambda x, f=frm, s=slope: f[1] + s * (x - f[0])))
        A = np.array([[(G[0] - S[0]) ** 2, G[0] - S[0]], [(E[0] - S[0]) ** 2, E[0] - S[0]]])
        a, b = np.linalg.solve(A, [G[1] - S[1], E[1] - S[1]])
        pieces.append((S[0], E[0], lambda x, s=S, a=a, b=b: s[1] + a * (x - s[0]) ** 2 +
                       b * (x - s[0])))
        frm = E
    last = pts[-1]
    slope = (last[1] - frm[1]) / (last[0] - frm[0])
    pieces.append((frm[0], 0.0, lambda x, f=frm, s=slope: f[1] + s * (x - f[0])))

    def out_dB(x):
        if x <= pieces[0][1] if len(pieces) > 1 else x <= 0:
            return x + (pieces[0][2](pieces[0][1]) if len(pieces) > 1 else pts[-1][1])
        for x0, x1, f in pieces[1:]:
            if x <= x1:
                return x + f(x)
        return x + pieces[-1][2](x)

    corners = [p[0] for p in pts[1:-1]]
    return out_dB, corners


def sine(level_dB, n, rate):
    # 441 Hz at 44.1 kHz: a period of 100 samples, one of them on the peak.
    i = np.arange(n)
    return np.round(10 ** (level_dB / 20) * 2147483647 * np.sin(2 * np.pi * i / 100))


def check_compand(zef, tmp):
    rate = 44100
    cases = [
        ("6:-70,-60,-20", [(-70, -70), (-60, -20)], 6, -5),
        ("-80,-80,-40,-10,-20,-8", [(-80, -80), (-40, -10), (-20, -8)], 0.01, 0),
        ("10:-90,-90,-50,-30,-10,-10", [(-90, -90), (-50, -30), (-10, -10)], 10, -3),
    ]
    levels = np.arange(-90, 0.1, 2.5)
    for text, points, knee, gain in cases:
        out_dB, corners = transfer_curve(points, knee, gain)
        worst = 0.0
        ff_worst, ff_count = 0.0, 0
        for level in levels:
            x = sine(level, 6000, rate).astype(np.int64).reshape(-1, 1)
            y = process(zef, tmp, x, rate, ["compand", "0,1", text, "%g" % gain, "%g" % level])
            got = 20 * np.log10(np.max(np.abs(y[-1000:])) / 2147483648.0)
            inp = 20 * np.log10(np.max(np.abs(x[-1000:])) / 2147483648.0)
            worst = max(worst, abs(got - out_dB(inp)))
            # ffmpeg, away from the knees.
            if ffmpeg and all(abs(inp - c) > knee + 1 for c in corners):
                pts = "|".join("%g/%g" % p for p in points) + "|0/0"
                ff = ffmpeg_compand(tmp, x, rate, "attacks=0:decays=1:points=%s:soft-knee=%g:"
                                    "gain=%g:volume=%g" % (pts, knee, gain, level))
                if ff is not None:
                    ffl = 20 * np.log10(np.max(np.abs(ff[-1000:])))
                    ff_worst = max(ff_worst, abs(ffl - out_dB(inp)))
                    ff_count += 1
        check(worst < 0.05, "compand %s gain %g: steady sines on the curve (worst %.4f dB)" %
              (text, gain, worst))
        if ffmpeg:
            check(ff_count > 5 and ff_worst < 0.5,
                  "ffmpeg's compand agrees at %d levels away from the knees (worst %.3f dB)" %
                  (ff_count, ff_worst))


ffmpeg = shutil.which("ffmpeg")


def ffmpeg_compand(tmp, x, rate, opts):
    inp = os.path.join(tmp, "ff.s32")
    out = os.path.join(tmp, "ff.f64")
    x.astype("<i4").tofile(inp)
    p = subprocess.run([ffmpeg, "-v", "error", "-y", "-f", "s32le", "-ar", str(rate), "-ac", "1",
                        "-i", inp, "-af", "compand=" + opts, "-f", "f64le", out],
                       capture_output=True)
    if p.returncode:
        print("ffmpeg: " + p.stderr.decode())
        return None
    return np.fromfile(out, dtype="<f8")


# ---- mcompand -------------------------------------------------------------

def logged(text, name):
    for line in text.splitlines():
        at = line.find(" %s=[" % name)
        if at >= 0:
            body = line[at + len(name) + 3:line.index("]", at)]
            return np.array([float(v) for v in body.split()])
    return None


def check_mcompand(zef, tmp):
    rate = 44100
    rng = np.random.default_rng(9)
    x = rng.integers(-2 ** 28, 2 ** 28, size=(20000, 1))
    for f in (200.0, 1000.0, 6000.0):
        inp = os.path.join(tmp, "in.s32")
        out = os.path.join(tmp, "out.s32")
        x.astype("<i4").tofile(inp)
        err = run_zef(zef, ["-V4", "-r", str(rate), "-c", "1", inp, out, "mcompand",
                            "0,0 -90,-90", "%g" % f, "0,0 -90,-90"], stderr=True)
        lb, hb, a = logged(err, "lb"), logged(err, "hb"), logged(err, "a")
        bl, al = ss.butter(2, f / (rate / 2))
        bh, ah = ss.butter(2, f / (rate / 2), "high")
        rel = lambda u, v: float(np.max(np.abs(u - v)) / np.max(np.abs(v)))
        check(rel(lb, np.polymul(bl, bl)) < 1e-9 and rel(hb, np.polymul(bh, bh)) < 1e-9 and
              rel(a, np.polymul(al, al)) < 1e-9,
              "mcompand %g Hz: crossovers are scipy's Butterworth halves squared" % f)
        w, hl = ss.freqz(lb, a, worN=4096)
        _, hh = ss.freqz(hb, a, worN=4096)
        flat = float(np.max(np.abs(np.abs(hl + hh) - 1)))
        check(flat < 1e-8, "mcompand %g Hz: |low + high| is flat (%.2e)" % (f, flat))
        edge = abs(abs(np.interp(f, w * rate / (2 * np.pi), np.abs(hl))) - 0.5)
        check(edge < 1e-3, "mcompand %g Hz: each half is -6 dB at the crossover" % f)
        y = np.fromfile(out, dtype="<i4").astype(np.float64)
        xs = x[:, 0].astype(np.float64)
        low = np.round(ss.lfilter(lb, a, xs))
        high = np.round(ss.lfilter(hb, a, xs))
        diff = float(np.max(np.abs(y - (low + high))))
        check(diff <= 2, "mcompand %g Hz: unity bands are the input split and summed "
              "(largest difference %g)" % (f, diff))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp()
    try:
        check_reverb(args.zef, tmp)
        check_compand(args.zef, tmp)
        check_mcompand(args.zef, tmp)
    finally:
        shutil.rmtree(tmp)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
