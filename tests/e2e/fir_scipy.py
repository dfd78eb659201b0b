#!/usr/bin/python3
"""Checks the FIR filter effects and the noise pair of the built zef against
numpy and scipy.

- sinc: the taps zef prints with --plot data equal scipy.signal.firwin with
  a Kaiser window of the same beta (kaiser_beta of the attenuation) for a
  high-pass, a low-pass, a band-pass and a band-reject; freqz of the default
  designs shows the bands; -M keeps the magnitude with minimum phase.
- fir: "0 1 0" passes the input unchanged and in time; random taps from a
  file give numpy.convolve of the input to the rounding, and the same taps
  on the command line give the same bytes.
- hilbert: 579 taps at 44.1 kHz; a sine comes out as the imaginary part of
  its analytic signal (scipy.signal.hilbert), away from the ends.
- loudness: freqz of its taps follows L_p(f, ref + gain) - L_p(f, ref) of
  ISO 226:2003 and is the gain itself at 1 kHz.
- firfit: freqz follows scipy's natural CubicSpline through the knots over
  log frequency.
- noiseprof: its values are numpy's mean log power of the same windows;
  noisered on white noise plus a tone removes most of the noise and keeps
  the tone within 1 dB; its first hops equal a numpy model of its steps
  (float32 windows, the Hann-windowed gate spectrum, smoothing, isolated
  bins, overlap-add), and a profile from standard input works alike.

Exit status 0 when every check passes, 1 otherwise.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal as ss
from scipy.interpolate import CubicSpline

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def run(zef, args, stdin=None, status=0):
    r = subprocess.run([zef] + args, input=stdin, capture_output=True)
    if r.returncode != status:
        raise RuntimeError("zef %s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode()))
    return r


def plotted_taps(zef, rate, effect):
    # The plot ends the run before any audio (start fails: status 2).
    out = run(zef, ["--plot", "data", "-r", str(int(rate)), "-c", "1", "-t", "s32", "/dev/null",
                    "-n"] + effect, status=2).stdout.decode()
    return np.array([float(l) for l in out.splitlines() if l.strip() and not l.startswith("#")])


def filtered(zef, rate, x, effect, chans=1):
    """Runs 32-bit samples x through the effect, returns the output samples."""
    with tempfile.NamedTemporaryFile(suffix=".s32") as f:
        f.write(np.asarray(x, dtype="<i4").tobytes())
        f.flush()
        out = run(zef, ["-r", str(rate), "-c", str(chans), f.name, "-t", "s32", "-"] + effect).stdout
    return np.frombuffer(out, dtype="<i4").astype(np.float64)


def db(h):
    return 20 * np.log10(np.maximum(np.abs(h), 1e-300))


def kaiser_taps(att, tr_bw):
    return math.ceil((att - 7.95) / 14.357078426905355 / tr_bw + 1) | 1


def sinc_checks(zef):
    fs = 44100.0
    nyq = fs / 2
    # -a 55: beta 0.1102 (55 - 8.7) in both, the tap count from the default
    # transition of 0.025 of the Nyquist frequency.
    beta = ss.kaiser_beta(55)
    n = kaiser_taps(55, 0.025)
    for word, cutoff, pass_zero in (("3k", 3000, False), ("-3k", 3000, True),
                                    ("1k-3k", [1000, 3000], False), ("3k-1k", [1000, 3000], True)):
        got = plotted_taps(zef, fs, ["sinc", "-a", "55", word])
        want = ss.firwin(n, cutoff, window=("kaiser", beta), pass_zero=pass_zero, scale=False, fs=fs)
        check(len(got) == n and np.max(np.abs(got - want)) < 1e-12,
              "sinc -a 55 %s: taps equal firwin (%d taps)" % (word, len(got)))

    # The default design: 120 dB; pass band flat, stop band down.
    bands = {"3k": ([4000, 10000, 20000], [100, 1000, 2000]),
             "-3k": ([100, 1000, 2000], [4000, 10000, 20000]),
             "1k-3k": ([1500, 2000, 2500], [100, 300, 4000, 10000]),
             "3k-1k": ([100, 300, 4000, 10000], [1800, 2000, 2200])}
    for word, (passes, stops) in bands.items():
        h = plotted_taps(zef, fs, ["sinc", word])
        _, pr = ss.freqz(h, worN=passes, fs=fs)
        _, sr = ss.freqz(h, worN=stops, fs=fs)
        check(np.max(np.abs(db(pr))) < 0.01 and np.max(db(sr)) < -100,
              "sinc %s: pass band within 0.01 dB (%.4f), stop band below -100 dB (%.1f)"
              % (word, np.max(np.abs(db(pr))), np.max(db(sr))))

    lin = plotted_taps(zef, fs, ["sinc", "-3k"])
    mp = plotted_taps(zef, fs, ["sinc", "-M", "-3k"])
    f = np.linspace(50, 2500, 50)
    _, hl = ss.freqz(lin, worN=f, fs=fs)
    _, hm = ss.freqz(mp, worN=f, fs=fs)
    peak = int(np.argmax(np.abs(mp)))
    check(np.max(np.abs(db(hm) - db(hl))) < 0.05 and peak < len(lin) // 8,
          "sinc -M -3k: magnitude within 0.05 dB of the linear-phase design, peak at tap %d of %d"
          % (peak, len(mp)))


def fir_checks(zef, rng, workdir):
    fs = 8000
    x = rng.integers(-2 ** 28, 2 ** 28, 5000)
    y = filtered(zef, fs, x, ["fir", "0", "1", "0"])
    check(len(y) == len(x) and np.array_equal(y, x), "fir 0 1 0: output equals input")

    taps = rng.uniform(-0.5, 0.5, 31)
    path = os.path.join(workdir, "taps.txt")
    with open(path, "w") as f:
        f.write("# 31 random taps\n")
        for i, t in enumerate(taps):
            f.write("%.17g%s" % (t, "\n" if i % 4 == 3 else " "))
        f.write("\n# end\n")
    y_file = filtered(zef, fs, x, ["fir", path])
    full = np.convolve(x.astype(np.float64), taps)
    post = len(taps) // 2
    want = full[len(taps) - 1 - post:len(taps) - 1 - post + len(x)]
    check(len(y_file) == len(x) and np.max(np.abs(y_file - want)) <= 1,
          "fir from a file: numpy.convolve to the rounding (max error %g)"
          % np.max(np.abs(y_file - want)))
    y_args = filtered(zef, fs, x, ["fir"] + ["%.17g" % t for t in taps])
    check(np.array_equal(y_file, y_args), "fir: taps on the command line give the same output")


def hilbert_checks(zef):
    fs = 44100
    h = plotted_taps(zef, fs, ["hilbert"])
    check(len(h) == 579, "hilbert at 44.1 kHz: %d taps" % len(h))
    t = np.arange(44100)
    for freq in (500.0, 3000.0, 12000.0):
        x = np.round(0.5 * 2 ** 31 * np.sin(2 * np.pi * freq * t / fs))
        y = filtered(zef, fs, x, ["hilbert"])
        want = np.imag(ss.hilbert(x))
        mid = slice(2000, len(x) - 2000)
        err = np.max(np.abs(y[mid] - want[mid])) / (0.5 * 2 ** 31)
        check(len(y) == len(x) and err < 0.005,
              "hilbert: a %g Hz sine shifted by 90 degrees (error %.2g of full scale)" % (freq, err))


ISO226 = [  # f, alpha_f, L_U, T_f
    (20, 0.532, -31.6, 78.5), (25, 0.506, -27.2, 68.7), (31.5, 0.480, -23.0, 59.5),
    (40, 0.455, -19.1, 51.1), (50, 0.432, -15.9, 44.0), (63, 0.409, -13.0, 37.5),
    (80, 0.387, -10.3, 31.5), (100, 0.367, -8.1, 26.5), (125, 0.349, -6.2, 22.1),
    (160, 0.330, -4.5, 17.9), (200, 0.315, -3.1, 14.4), (250, 0.301, -2.0, 11.4),
    (315, 0.288, -1.1, 8.6), (400, 0.276, -0.4, 6.2), (500, 0.267, 0.0, 4.4),
    (630, 0.259, 0.3, 3.0), (800, 0.253, 0.5, 2.2), (1000, 0.250, 0.0, 2.4),
    (1250, 0.246, -2.7, 3.5), (1600, 0.244, -4.1, 1.7), (2000, 0.243, -1.0, -1.3),
    (2500, 0.243, 1.7, -4.2), (3150, 0.243, 2.5, -6.0), (4000, 0.242, 1.2, -5.4),
    (5000, 0.242, -2.1, -1.5), (6300, 0.245, -7.1, 6.0), (8000, 0.254, -11.2, 12.6),
    (10000, 0.271, -10.7, 13.9), (12500, 0.301, -3.1, 12.3)]


def lp(row, ln):
    f, a, lu, tf = row
    af = (0.4 * 10 ** ((tf + lu) / 10 - 9)) ** a + 0.00447 * (10 ** (0.025 * ln) - 1.15)
    return 10 / a * math.log10(af) - lu + 94


def loudness_checks(zef):
    fs = 44100
    row1k = [r for r in ISO226 if r[0] == 1000][0]
    check(all(abs(lp(row1k, ln) - ln) < 0.1 for ln in range(20, 91)),
          "ISO 226 at 1 kHz: L_p(L_N) within 0.1 dB of L_N from 20 to 90 phon")
    for gain, ref in ((-10, 65), (-20, 70), (10, 50)):
        h = plotted_taps(zef, fs, ["loudness", str(gain), str(ref)])
        rows = [r for r in ISO226 if r[0] >= 100]
        _, resp = ss.freqz(h, worN=[r[0] for r in rows], fs=fs)
        want = np.array([lp(r, ref + gain) - lp(r, ref) for r in rows])
        err = np.max(np.abs(db(resp) - want))
        _, r1k = ss.freqz(h, worN=[1000], fs=fs)
        check(len(h) == 2047 and err < 0.3 and abs(db(r1k)[0] - gain) < 0.1,
              "loudness %d %d: response follows ISO 226 from 100 Hz (max error %.3f dB)"
              % (gain, ref, err))


def firfit_checks(zef, workdir):
    fs = 44100
    knots = [(100, 0.0), (300, -6.0), (1000, 3.0), (3000, -2.0), (10000, 4.0)]
    path = os.path.join(workdir, "knots.txt")
    with open(path, "w") as f:
        f.write("# frequency gain\n")
        for k in knots:
            f.write("%g %g\n" % k)
    h = plotted_taps(zef, fs, ["firfit", path])
    spline = CubicSpline(np.log([k[0] for k in knots]), [k[1] for k in knots], bc_type="natural")
    f = np.geomspace(150, 9000, 40)
    _, resp = ss.freqz(h, worN=f, fs=fs)
    err = np.max(np.abs(db(resp) - spline(np.log(f))))
    check(len(h) == 2047 and err < 0.5,
          "firfit: response follows the natural spline through the knots (max error %.3f dB)" % err)


def noise_checks(zef, rng, workdir):
    fs = 44100
    n = 4 * fs
    noise = rng.normal(0, 0.02 * 2 ** 31, n)
    path = os.path.join(workdir, "hiss.prof")
    with tempfile.NamedTemporaryFile(suffix=".s32") as f:
        f.write(np.round(noise).astype("<i4").tobytes())
        f.flush()
        run(zef, ["-r", str(fs), "-c", "1", f.name, "-n", "noiseprof", path])
    line = open(path).read()
    values = np.array([float(v) for v in line.split(":", 1)[1].split(",")])
    # The model: float samples, windows of 2048 without a window function,
    # the last one padded with zeros; mean of log power per bin.
    xf = (np.round(noise) / 2 ** 31).astype(np.float32)
    windows = -(-n // 2048)
    padded = np.zeros(windows * 2048, np.float32)
    padded[:n] = xf
    spectrum = np.fft.rfft(padded.reshape(windows, 2048).astype(np.float64), axis=1)
    want = np.mean(np.log((np.abs(spectrum) ** 2).astype(np.float32)), axis=0)
    check(len(values) == 1025 and np.max(np.abs(values - want)) < 2e-4,
          "noiseprof: values are the mean log power of the windows (max difference %.2g)"
          % np.max(np.abs(values - want)))

    t = np.arange(n)
    tone = 0.25 * 2 ** 31 * np.sin(2 * np.pi * 1000 * t / fs)
    noise2 = rng.normal(0, 0.02 * 2 ** 31, n)
    x = np.round(tone + noise2)
    y = filtered(zef, fs, x, ["noisered", path, "0.3"])
    check(len(y) == n - 1024, "noisered: output %d frames for %d" % (len(y), n))
    mid = slice(8192, n - 8192)
    seg = 8192
    def band_powers(sig):
        f, p = ss.welch(sig[mid], fs=fs, nperseg=seg)
        toneband = (f > 900) & (f < 1100)
        return np.sum(p[toneband]), np.sum(p[~toneband])
    tone_in, noise_in = band_powers(x[:len(y)])
    tone_out, noise_out = band_powers(y)
    drop = 10 * math.log10(noise_in / noise_out)
    tone_change = 10 * math.log10(tone_out / tone_in)
    print("     noisered 0.3: noise down %.1f dB, tone changed by %.2f dB" % (drop, tone_change))
    check(drop > 20 and abs(tone_change) < 1,
          "noisered: noise away from the tone drops by %.1f dB, the tone changes %.2f dB"
          % (drop, tone_change))


def to_f32(s):
    s = np.asarray(s, dtype=np.int64)
    return (((s + 64) & ~127) / 2.0 ** 31).astype(np.float32)


def hann_f(n):
    i = np.arange(n)
    return (0.5 - 0.5 * np.cos(2 * np.pi * i / (n - 1))).astype(np.float32)


def noisered_model(x, gate, amount, windows):
    """The first windows * 1024 output samples of noisered on mono x."""
    n = 2048
    hann = hann_f(n)
    smoothing = np.zeros(1025, np.float32)
    window = np.zeros(n, np.float32)
    window[:] = to_f32(x[:n])
    last = None
    out = []
    pos = n
    for w in range(windows):
        nxt = np.zeros(n, np.float32)
        nxt[:1024] = window[1024:]
        X = np.conj(np.fft.fft(window.astype(np.float64)))  # the +i transform
        P = (np.abs(np.fft.rfft((window * hann).astype(np.float64))) ** 2).astype(np.float32)
        with np.errstate(divide="ignore"):
            l = np.log(P.astype(np.float64)).astype(np.float32)
        gated = (P != 0) & (l.astype(np.float64) < gate.astype(np.float64) + 8.0 * float(np.float32(amount)))
        smoothing = (np.float32(0.5) * np.where(gated, np.float32(0), np.float32(1)).astype(np.float32)
                     + np.float32(0.5) * smoothing).astype(np.float32)
        for j in range(2, 1023):
            if 0.5 <= smoothing[j] <= 0.55 and max(smoothing[j - 2], smoothing[j - 1],
                                                  smoothing[j + 1], smoothing[j + 2]) < 0.1:
                smoothing[j] = 0
        full = np.concatenate([smoothing, smoothing[1:1024][::-1]]).astype(np.float64)
        y = np.real(np.conj(np.fft.fft(X * full))) / n  # the -i transform, scaled
        y = y.astype(np.float32) * hann
        o = y[:1024] if last is None else y[:1024] + last[1024:]
        out.append(np.trunc(o.astype(np.float64) * 2.0 ** 31))
        last = y
        window = nxt
        window[1024:] = to_f32(x[pos:pos + 1024])
        pos += 1024
    return np.concatenate(out)


def noisered_model_checks(zef, rng, workdir):
    fs = 8000
    n = 8 * 2048
    t = np.arange(n)
    x = np.round(0.02 * 2 ** 31 * rng.standard_normal(n)
                 + 0.2 * 2 ** 31 * np.sin(2 * np.pi * 440 * t / fs)).astype(np.int64)
    # A profile a little above the noise: some bins gated, some kept.
    gate = np.float32(np.log(np.float32((0.02 * 2048 ** 0.5 * 0.6) ** 2)) + np.zeros(1025))
    path = os.path.join(workdir, "model.prof")
    text = "Channel 0: " + ", ".join("%f" % v for v in gate) + "\n"
    with open(path, "w") as f:
        f.write(text)
    gate = np.array([float("%f" % v) for v in gate], np.float32)
    y = filtered(zef, fs, x, ["noisered", path, "0.2"])
    want = noisered_model(x, gate, 0.2, 7)
    err = np.max(np.abs(y[:len(want)] - want)) / 2 ** 31
    check(err < 1e-6, "noisered: the first 7 hops equal a numpy model of its steps (error %.2g)" % err)
    with tempfile.NamedTemporaryFile(suffix=".s32") as f:
        f.write(np.asarray(x, dtype="<i4").tobytes())
        f.flush()
        out = run(zef, ["-r", str(fs), "-c", "1", f.name, "-t", "s32", "-", "noisered", "-", "0.2"],
                  stdin=text.encode()).stdout
    check(np.array_equal(np.frombuffer(out, dtype="<i4").astype(np.float64), y),
          "noisered: a profile from standard input gives the same output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    a = ap.parse_args()
    rng = np.random.default_rng(21)
    with tempfile.TemporaryDirectory() as workdir:
        sinc_checks(a.zef)
        fir_checks(a.zef, rng, workdir)
        hilbert_checks(a.zef)
        loudness_checks(a.zef)
        firfit_checks(a.zef, workdir)
        noise_checks(a.zef, rng, workdir)
        noisered_model_checks(a.zef, rng, workdir)
    if FAILURES:
        print("%d failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
