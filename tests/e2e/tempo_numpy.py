#!/usr/bin/python3
"""Checks tempo, pitch, speed, stretch and bend of the built zef with numpy.

- Durations: tempo 2 on 10 s of 44.1 kHz gives exactly 5 s for every
  profile and with -q; pitch keeps the duration and the rate; speed 2 halves
  the length.
- Pitch by FFT: a 440 Hz sine keeps its peak within a bin through tempo
  1.25 (and -q), moves to 466.16 Hz through pitch 100 and to 880 Hz through
  speed 2.
- tempo -l: with no search every segment is taken at its nominal place, so
  the output is a fixed cross-fade of input blocks, computed here from the
  steps and compared sample by sample (to single-precision rounding).
- stretch: the overlap-add of faded segments, computed here from the steps
  its debug text gives.
- bend 1,100,=2: the short-time FFT peak holds 440 Hz, follows the raised
  cosine between 1 s and 2 s, then holds 466.16 Hz, with the output delayed
  by N - step samples.

Exit status 0 when every case passes, 1 otherwise.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 44100
failures = []


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail else ""))
    if not ok:
        failures.append(what)


def write_wav(path, x, rate=RATE):
    s = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(s.tobytes())


def read_wav(path):
    with wave.open(path) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float) / 32768
        return x, w.getframerate()


def peak(x, rate, pad=None):
    n = len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(n), pad or n))
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / (pad or n)


def zef(opts, *args):
    p = subprocess.run([opts.zef] + list(args), capture_output=True, text=True)
    if p.returncode:
        raise RuntimeError("zef %s: %s" % (" ".join(args), p.stderr))
    return p.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zef", required=True)
    opts = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zef-tempo-")
    try:
        run(opts, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def run(opts, work):
    t = np.arange(10 * RATE) / RATE
    sine = os.path.join(work, "sine.wav")
    write_wav(sine, 0.5 * np.sin(2 * np.pi * 440 * t))
    out = os.path.join(work, "out.wav")
    bin_width = RATE / 65536

    for profile in ([], ["-q"], ["-m"], ["-s"], ["-l"], ["-q", "-s"]):
        zef(opts, "-D", sine, out, "tempo", *profile, "2")
        y, rate = read_wav(out)
        check("tempo %s 2 gives 5 s" % " ".join(profile), len(y) == 5 * RATE and rate == RATE,
              "%d frames" % len(y))

    for profile in ([], ["-q"]):
        zef(opts, "-D", sine, out, "tempo", *profile, "1.25")
        y, _ = read_wav(out)
        f = peak(y[20000:20000 + 65536], RATE)
        check("tempo %s 1.25 keeps 440 Hz" % " ".join(profile), abs(f - 440) < bin_width,
              "%.3f Hz, %d frames" % (f, len(y)))
        check("tempo %s 1.25 length" % " ".join(profile), len(y) == 8 * RATE, "%d" % len(y))

    zef(opts, "-D", sine, out, "pitch", "100")
    y, rate = read_wav(out)
    f = peak(y[20000:20000 + 65536], RATE)
    want = 440 * 2 ** (1 / 12)
    check("pitch 100 moves 440 Hz to 466.16 Hz", abs(f - want) < bin_width, "%.3f Hz" % f)
    check("pitch 100 keeps duration and rate", len(y) == 10 * RATE and rate == RATE,
          "%d frames at %d Hz" % (len(y), rate))

    zef(opts, "-D", sine, out, "speed", "2")
    y, rate = read_wav(out)
    f = peak(y[20000:20000 + 65536], RATE)
    check("speed 2 doubles the frequency", abs(f - 880) < bin_width, "%.3f Hz" % f)
    check("speed 2 halves the length", len(y) == 5 * RATE and rate == RATE, "%d" % len(y))

    linear_model(opts, work)
    stretch_model(opts, work)
    bend_glide(opts, work, sine, out)


def noise_file(work, n, rate):
    rng = np.random.default_rng(7)
    x = (rng.integers(-2 ** 30, 2 ** 30, n)).astype("<i4")
    path = os.path.join(work, "noise.s32")
    x.tofile(path)
    return path, x.astype(float) / 2 ** 31


def linear_model(opts, work):
    rate, factor, n = 8000, 1.37, 30000
    path, x = noise_file(work, n, rate)
    out = os.path.join(work, "lin.s32")
    err = zef(opts, "-V4", "-r", str(rate), "-c", "1", path, out, "tempo", "-l", str(factor))
    m = re.search(r"segment=(\d+) search=(\d+) overlap=(\d+)", err)
    seg, search, ov = (int(v) for v in m.groups())
    y = np.fromfile(out, "<i4").astype(float) / 2 ** 31
    seg_ms = max(10, 20 / factor)
    o = seg_ms / 2 * rate / 1000 + 4.5
    want_ov = int(o) // 8 * 8 if o >= 16 else 16
    check("tempo -l sizes", search == 0 and seg == int(seg_ms * rate / 1000 + 0.5) and ov == want_ov,
          m.group(0))
    xp = np.concatenate([x, np.zeros(seg * 4 + n)])
    parts, tail, k = [], None, 0
    ramp = np.arange(ov) / ov
    while sum(len(p) for p in parts) < len(y):
        at = int(factor * (seg - ov) * k + 0.5)
        head = xp[at:at + ov]
        parts.append(head if tail is None else (1 - ramp) * tail + ramp * head)
        parts.append(xp[at + ov:at + seg - ov])
        tail = xp[at + seg - ov:at + seg]
        k += 1
    model = np.concatenate(parts)[:len(y)]
    d = np.abs(model - y).max() * 2 ** 31
    check("tempo -l is a fixed cross-fade", len(y) == int(n / factor + 0.5) and d <= 512,
          "%d frames, largest difference %g" % (len(y), d))


def stretch_model(opts, work):
    rate, n = 44100, 40000
    path, x = noise_file(work, n, rate)
    x = x / 4
    np.round(x * 2 ** 31).astype("<i4").tofile(path)
    x = np.round(x * 2 ** 31)
    out = os.path.join(work, "st.s32")
    err = zef(opts, "-V4", "-r", str(rate), "-c", "1", path, out, "stretch", "2")
    sizes = dict((k, int(v)) for k, v in re.findall(r"\n(segment|ishift|oshift|overlap)=(\d+)", err))
    check("stretch 2 sizes at 44.1 kHz",
          sizes == {"segment": 882, "ishift": 352, "oshift": 705, "overlap": 176}, str(sizes))
    S, ish, osh, F = sizes["segment"], sizes["ishift"], sizes["oshift"], sizes["overlap"]
    y = np.fromfile(out, "<i4").astype(float)
    c = np.array([1.0] + [(F - i - 1) / (F - 1) for i in range(1, F - 1)] + [0.0])
    w = np.ones(S)
    w[:F] = c[::-1]
    w[S - F:] = c
    acc = np.zeros(len(y) + 2 * S + S // 2)
    xp = np.concatenate([np.zeros(S), x, np.zeros(2 * S)])
    for k in range(0, (len(y) + S) // osh):
        src = k * ish - S // 2 + S
        if src + S > len(xp) or k * osh + S > len(acc):
            break
        acc[k * osh:k * osh + S] += xp[src:src + S] * w
    model = acc[S // 2:S // 2 + len(y)]
    m = len(y) - 2 * S
    d = np.abs(model[:m] - y[:m]).max()
    check("stretch 2 is an overlap-add of faded segments", d <= 512 and abs(len(y) - 2 * n) < S,
          "%d samples from %d, largest difference %g" % (len(y), n, d))


def bend_glide(opts, work, sine, out):
    zef(opts, "-D", sine, out, "bend", "1,100,=2")
    y, _ = read_wav(out)
    lag = 2048 - 128
    worst = 0
    for t in np.arange(0.25, 9.0, 0.125):
        at = int(t * RATE) + lag - 2048
        f = peak(y[at:at + 4096], RATE, 32768)
        if t <= 1:
            want = 440
        elif t >= 2:
            want = 440 * 2 ** (1 / 12)
        else:
            want = 440 * 2 ** ((1 - np.cos(np.pi * (t - 1))) * 100 / 2400)
        slack = 2.5 if 0.95 < t < 2.05 else 0.5
        worst = max(worst, abs(f - want) / slack)
    check("bend 1,100,=2 follows the raised cosine", worst <= 1, "worst %.2f of the allowance" % worst)
    check("bend keeps the length", len(y) == 10 * RATE, "%d" % len(y))


if __name__ == "__main__":
    sys.exit(main())
