#!/usr/bin/python3
"""Checks the dat text format of the built zef against numpy, both ways.

`zef a.wav a.dat` must load with numpy.loadtxt (";" comments) to the times
n / rate and the WAV's samples over full scale; a table numpy writes
(savetxt, with the rate and channel comments) must read back through zef to
the 32-bit samples v x 2^31, rounded, including 1.0, 1.5 and -1.0 (the first
and last exact full scale, 1.5 clipped).

Exit status 0 when every case passes, 1 otherwise.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        # ours read by numpy
        rate, frames = 8000, 1000
        rng = np.random.default_rng(7)
        data = rng.integers(-32768, 32768, size=(frames, 2), dtype=np.int16)
        data[0] = [32767, -32768]
        wav = os.path.join(d, "a.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(data.astype("<i2").tobytes())
        out = os.path.join(d, "a.dat")
        subprocess.run([args.zef, wav, out], check=True)
        table = np.loadtxt(out, comments=";")
        if table.shape != (frames, 3):
            print("FAIL shape", table.shape)
            failures += 1
        else:
            times = np.arange(frames) / rate
            if not np.allclose(table[:, 0], times, rtol=1e-7, atol=1e-12):
                print("FAIL times")
                failures += 1
            want = data.astype(np.float64) / 32768
            if np.max(np.abs(table[:, 1:] - want)) > 1e-11:
                print("FAIL values", np.max(np.abs(table[:, 1:] - want)))
                failures += 1
        with open(out) as f:
            head = f.read(40)
        if not head.startswith("; Sample Rate 8000\n; Channels 2\n"):
            print("FAIL header", repr(head))
            failures += 1

        # numpy's read by us
        values = np.array([[0.0, 0.5, -0.5], [1.0 / 8000, 1.0, 1.5], [2.0 / 8000, -1.0, 0.25],
                           [3.0 / 8000, 1e-9, -0.123456789]])
        theirs = os.path.join(d, "b.dat")
        np.savetxt(theirs, values, header="Sample Rate 8000\nChannels 2", comments="; ")
        raw = os.path.join(d, "b.s32")
        r = subprocess.run([args.zef, theirs, "-t", "s32", raw], capture_output=True, text=True)
        got = np.fromfile(raw, dtype="<i4")
        x = values[:, 1:].reshape(-1) * 2.0 ** 31
        want = np.where(x < 0, np.ceil(x - 0.5), np.floor(x + 0.5))
        want = np.clip(want, -2.0 ** 31, 2.0 ** 31 - 1).astype(np.int64)
        if r.returncode != 0 or list(got) != list(want):
            print("FAIL numpy's table:", r.returncode, r.stderr, list(got), list(want))
            failures += 1
        if "clipped 1 samples" not in r.stderr:
            print("FAIL clip report:", repr(r.stderr))
            failures += 1
    print("dat_numpy: %d failure(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
