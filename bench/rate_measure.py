#!/usr/bin/python3
"""Measures zef's resampler beside ffmpeg's and libsamplerate's, in one run.

For each conversion (44100->48000, 48000->44100, 96000->44100, 8000->44100)
and each resampler (zef rate -q -l -m -h -v; ffmpeg aresample with default
settings and with filter_size=64 and 128, cutoff=0.97; sndfile-resample -c 2 and
-c 0) it reports:

  rip70    peak-to-peak gain variation of tones up to 70% of the lower
           Nyquist frequency (dB)
  rip90    the same up to 90%
  -3dB     where the gain falls through -3 dB (% of the lower Nyquist)
  alias    the worst unwanted output, relative to the tone (dB): all that
           comes out for tones beyond the output band (aliases), and what a
           tone in the resampler's pass band (up to 90% of the lower Nyquist
           frequency, gain within 0.1 dB) leaves besides itself (its images
           beyond the input band, folded back)
  THD+N    of a 1 kHz tone at -1 dBFS quantised to 24 bits (dB)
  delay    at 100 Hz, in output samples (0: the output is aligned)
  gd-var   spread of the delay over the pass band (output samples; 0 for
           linear phase)

With --speed it also times 10 minutes of stereo audio: 16-bit 44.1 kHz to
48 kHz, and 24-bit 96 kHz to 44.1 kHz (wall-clock seconds, best of --runs).

ffmpeg runs single-threaded (-threads 1 -filter_threads 1) with its own
resampler (swr). --speed-only skips the quality tables.

Usage: bench/rate_measure.py --zef build/release/zef [--speed | --speed-only] [--runs N]
       [--only NAME]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import scipy.io.wavfile as wavfile

warnings.simplefilter("ignore")  # scipy's notes on libsndfile's extra WAV chunks

CONVERSIONS = [(44100, 48000), (48000, 44100), (96000, 44100), (8000, 44100)]


def tools(zef):
    t = []
    for q in ["-q", "-l", "-m", "-h", "-v"]:
        t.append(("zef rate " + q, "zef", [zef, q]))
    t.append(("ffmpeg default", "ffmpeg", ""))
    t.append(("ffmpeg fs64 c0.97", "ffmpeg", ":filter_size=64:cutoff=0.97"))
    t.append(("ffmpeg fs128 c0.97", "ffmpeg", ":filter_size=128:cutoff=0.97"))
    t.append(("libsamplerate -c 2", "src", "2"))
    t.append(("libsamplerate -c 0", "src", "0"))
    return t


def run_tool(tool, x, fin, fout, channels, work):
    """Resamples x (frames x channels, float64) and returns the result."""
    _, kind, arg = tool
    x = np.asarray(x, dtype="<f8").reshape(-1, channels)
    if kind == "zef":
        zef, q = arg
        src, dst = os.path.join(work, "in.f64"), os.path.join(work, "out.f64")
        x.tofile(src)
        subprocess.run([zef, "-r", str(fin), "-c", str(channels), src, dst, "rate", q, str(fout)],
                       check=True)
        return np.fromfile(dst, "<f8").reshape(-1, channels)
    if kind == "ffmpeg":
        src, dst = os.path.join(work, "in.f64"), os.path.join(work, "out.f64")
        x.tofile(src)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "f64le", "-ar", str(fin),
                        "-ac", str(channels), "-i", src, "-af",
                        "aresample=%d:resampler=swr%s" % (fout, arg),
                        "-f", "f64le", dst], check=True)
        return np.fromfile(dst, "<f8").reshape(-1, channels)
    src, dst = os.path.join(work, "in.wav"), os.path.join(work, "out.wav")
    wavfile.write(src, fin, x)
    subprocess.run(["sndfile-resample", "-to", str(fout), "-c", arg, src, dst], check=True,
                   stdout=subprocess.DEVNULL)
    return wavfile.read(dst)[1].astype(np.float64).reshape(-1, channels)


def fit(y, f, rate, n0, a, b):
    """Least-squares sine fit over y[a:b] of a tone that started at input time n0/rate."""
    m = np.arange(a, b)
    w = 2 * np.pi * f * (m / rate - n0)
    s, c = np.sin(w), np.cos(w)
    A = np.stack([s, c], 1)
    coef, *_ = np.linalg.lstsq(A, y[a:b], rcond=None)
    amp = np.hypot(*coef)
    res = y[a:b] - A @ coef
    return amp, np.arctan2(coef[1], coef[0]), np.sqrt(np.mean(res ** 2))


def measure(tool, fin, fout, work):
    lo = min(fin, fout) / 2
    rel = list(np.arange(0.02, 0.86, 0.04)) + list(np.arange(0.86, 1.0, 0.005))
    freqs = [r * lo for r in rel]
    alias_freqs = []
    if fout < fin:  # tones beyond the output band, up to 99% of the input's Nyquist
        alias_freqs = list(np.linspace(fout / 2 * 1.0, fin / 2 * 0.99, 12))
    tone_len, gap, amp = int(0.5 * fin), int(0.1 * fin), 0.5
    segs, x = [], []
    pos = 0
    for f in [100.0] + freqs + alias_freqs:
        n = np.arange(tone_len)
        x.append(amp * np.sin(2 * np.pi * f * n / fin))
        x.append(np.zeros(gap))
        segs.append((f, pos))
        pos += tone_len + gap
    x = np.concatenate(x)
    y = run_tool(tool, x, fin, fout, 1, work)[:, 0]
    ratio = fout / fin
    results = {}
    gains, delays, worst = [], [], -400.0
    for f, n0 in segs:
        a, b = int((n0 + 0.15 * fin) * ratio), int((n0 + 0.35 * fin) * ratio)
        if f >= fout / 2:
            level = np.sqrt(np.mean(y[a:b] ** 2)) / (amp / np.sqrt(2))
            worst = max(worst, 20 * np.log10(level + 1e-20))
            continue
        g, ph, res = fit(y, f, fout, n0 / fin, a, b)
        gdb = 20 * np.log10(g / amp + 1e-20)
        d = -ph / (2 * np.pi * f) * fout  # delay in output samples, modulo a period
        if f == 100.0:
            results["delay"] = d
            continue
        period = fout / f
        d0 = results["delay"]
        d = d0 + ((d - d0 + period / 2) % period) - period / 2
        gains.append((f / lo, gdb))
        if f <= 0.9 * lo:
            delays.append(d)
            if abs(gdb - 20 * np.log10(1.0)) < 0.1:
                worst = max(worst, 20 * np.log10(res / (g / np.sqrt(2)) + 1e-20))
    for edge in (70, 90):
        pb = [g for r, g in gains if r <= edge / 100 + 1e-9]
        results["rip%d" % edge] = max(pb) - min(pb)
    ref = gains[0][1]
    p3 = float("nan")
    for (r1, g1), (r2, g2) in zip(gains, gains[1:]):
        if g1 - ref > -3 >= g2 - ref:
            p3 = 100 * (r1 + (r2 - r1) * ((-3 - (g1 - ref)) / (g2 - g1)))
            break
    results["p3"] = p3
    results["alias"] = worst
    results["gdvar"] = max(delays) - min(delays)

    # THD+N of a 1 kHz tone at -1 dBFS, 24-bit.
    n = np.arange(2 * fin)
    t = np.round(0.891 * np.sin(2 * np.pi * 1000 * n / fin) * 2 ** 23) / 2 ** 23
    y = run_tool(tool, t, fin, fout, 1, work)[:, 0]
    g, _, res = fit(y, 1000, fout, 0, int(0.5 * fout), int(1.5 * fout))
    results["thdn"] = 20 * np.log10(res / (g / np.sqrt(2)))
    return results


def speed(tool, runs, work, files):
    _, kind, arg = tool
    times = []
    for (fin, fout, bits, raw, wav) in files:
        fmt = "s16le" if bits == 16 else "s24le"
        if kind == "zef":
            zef, q = arg
            cmd = [zef, "-r", str(fin), "-c", "2", "-b", str(bits), "-e", "signed", "-t", "raw",
                   raw, "-t", "raw", "-b", "32", os.path.join(work, "o.raw"), "rate", q, str(fout)]
        elif kind == "ffmpeg":
            cmd = ["ffmpeg", "-threads", "1", "-filter_threads", "1", "-loglevel", "error", "-y",
                   "-f", fmt, "-ar", str(fin), "-ac", "2", "-i", raw, "-af",
                   "aresample=%d:resampler=swr%s" % (fout, arg), "-f", "s32le",
                   os.path.join(work, "o.raw")]
        else:
            cmd = ["sndfile-resample", "-to", str(fout), "-c", arg, wav, os.path.join(work, "o.wav")]
        best = None
        for _ in range(runs):
            t0 = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        times.append(best)
    return times


def speed_files(work):
    rng = np.random.default_rng(1)
    files = []
    for fin, fout, bits in [(44100, 48000, 16), (96000, 44100, 24)]:
        frames = fin * 600
        # Noise shaped towards low frequencies, at about -12 dBFS.
        w = rng.standard_normal((frames, 2))
        w = np.cumsum(w, 0) * 0.02 + w
        w -= np.mean(w, 0)
        w *= 0.25 / np.max(np.abs(w))
        scale = 2 ** (bits - 1)
        ints = np.round(w * scale).astype(np.int32)
        raw, wav = os.path.join(work, "s%d.raw" % fin), os.path.join(work, "s%d.wav" % fin)
        if bits == 16:
            ints.astype("<i2").tofile(raw)
            wavfile.write(wav, fin, ints.astype(np.int16))
        else:
            b = (ints.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3]).copy()
            b.tofile(raw)
            write_wav24(wav, fin, b)
        files.append((fin, fout, bits, raw, wav))
    return files


def write_wav24(path, rate, data3):
    import struct
    n = data3.size
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 6, 6, 24))
        f.write(b"data" + struct.pack("<I", n))
        f.write(data3.tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    ap.add_argument("--speed", action="store_true")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--speed-only", action="store_true", help="skip the quality tables")
    ap.add_argument("--only", help="substring of the tool names to run")
    args = ap.parse_args()
    ts = [t for t in tools(os.path.abspath(args.zef)) if not args.only or args.only in t[0]]
    with tempfile.TemporaryDirectory() as work:
        for fin, fout in [] if args.speed_only else CONVERSIONS:
            print("\n%d -> %d" % (fin, fout))
            print("%-20s %8s %8s %7s %8s %8s %8s %8s" % (
                "resampler", "rip70", "rip90", "-3dB%", "alias", "THD+N", "delay", "gd-var"))
            for t in ts:
                r = measure(t, fin, fout, work)
                print("%-20s %8.5f %8.5f %7.2f %8.1f %8.1f %8.2f %8.2f" % (
                    t[0], r["rip70"], r["rip90"], r["p3"], r["alias"], r["thdn"], r["delay"],
                    r["gdvar"]))
                sys.stdout.flush()
        if args.speed or args.speed_only:
            files = speed_files(work)
            print("\nspeed, 10 min stereo (s, best of %d)" % args.runs)
            print("%-20s %12s %12s" % ("resampler", "44.1k->48k", "96k/24->44.1k"))
            for t in ts:
                a, b = speed(t, args.runs, work, files)
                print("%-20s %12.2f %12.2f" % (t[0], a, b))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
