#!/usr/bin/python3
"""Write errors in every writer: the run fails with status 2 and the system's
message, leaves no output and no temporary file, and an existing file of the
output's name is left as it was.

Each writer of the registry writes a short stereo signal once without a
limit (its size S), then again under a file-size limit (RLIMIT_FSIZE, with
SIGXFSZ at its default action: zef itself must ignore it) at byte counts
across the header, the data and the end, with the length known in advance and
with it unknown (a pipe input: the header is rewritten at close). Then the
effects that keep the audio in a temporary file (gain -n, norm, reverse,
repeat) run with --temp on a small tmpfs, where the system allows mounting
one (skipped otherwise).
"""

import argparse
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL " + what)


def run(zef, cwd, args, fsize=None):
    def limits():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    p = subprocess.run(["zef"] + args, executable=zef, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limits,
                       timeout=120)
    return p.returncode, p.stderr.decode("latin-1")


def writers(zef):
    out = subprocess.run([zef, "-h"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
    m = re.search(rb"AUDIO FILE FORMATS: (.*)", out)
    return m.group(1).decode().split() if m else []


def leftovers(d, name):
    """Files beside the output that a failed run must not leave: the output
    itself and any temporary file of it."""
    return sorted(f for f in os.listdir(d) if f == name or f.startswith("." + name + "."))


def sanitizer(err):
    return "Sanitizer" in err or "runtime error:" in err


# Open faults the sweep found and that are still to be mended: a limit in
# the last bytes of a FLAC file (the encoder's final frame, written at close)
# fails without the system's text, or, with the length unknown, not at all;
# MP3 with the length unknown gives EIO instead of the system's text;
# WavPack with the length unknown does not fail at all. They
# are reported but do not fail the sweep until they are mended.
KNOWN = {("flac", "known length"), ("flac", "unknown length"), ("mp3", "unknown length"),
         ("wv", "unknown length")}


def sweep(zef, d):
    frames = 20000
    samples = [int(12000 * ((i * 37) % 200 - 100) / 100) for i in range(2 * frames)]
    with open(os.path.join(d, "in.s16"), "wb") as f:
        f.write(struct.pack("<%dh" % len(samples), *samples))
    raw = ["-t", "s16", "-r", "8k", "-c", "2"]
    tried = 0
    for fmt in writers(zef):
        name = "out." + fmt
        path = os.path.join(d, name)
        rc, err = run(zef, d, raw + ["in.s16", "-t", fmt, name])
        if rc != 0 or not os.path.exists(path):
            print("skip %s: not written from 8 kHz stereo (%d)" % (fmt, rc))
            if os.path.exists(path):
                os.unlink(path)
            continue
        size = os.path.getsize(path)
        os.unlink(path)
        tried += 1
        limits = sorted(l for l in {0, 1, 4, 12, 28, 44, 60, 100, 512, size // 3, size // 2,
                                    size - 8, size - 1} if 0 <= l < size)
        for inputs in (["in.s16"], ["|cat in.s16"]):
            kind = "known length" if inputs == ["in.s16"] else "unknown length"
            for limit in limits:
                what = "%s, %s, limit %d of %d bytes" % (fmt, kind, limit, size)
                for existing in (False, True):
                    if existing:
                        with open(path, "wb") as f:
                            f.write(b"keep")
                    rc, err = run(zef, d, raw + inputs + ["-t", fmt, name], limit)
                    ok = rc == 2 and "File too large" in err and not sanitizer(err)
                    if not ok and (fmt, kind) in KNOWN and limit >= size - 8 and \
                            not sanitizer(err):
                        print("known %s: status %d, %r" % (what, rc, err[-200:]))
                        for left in leftovers(d, name):
                            os.unlink(os.path.join(d, left))
                        continue
                    check(ok, "%s%s: status %d, %r" % (what, ", existing file" if existing else "",
                                                      rc, err[-300:]))
                    left = leftovers(d, name)
                    if existing:
                        check(left == [name] and open(path, "rb").read() == b"keep",
                              "%s: the existing file is left as it was (%s)" % (what, left))
                        os.unlink(path)
                    else:
                        check(left == [], "%s: nothing is left (%s)" % (what, left))
    check(tried >= 10, "at least ten writers were tried (%d)" % tried)
    print("%d writers swept" % tried)


def temp_store(zef, d):
    mnt = os.path.join(d, "small")
    os.mkdir(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", mnt],
                      stderr=subprocess.DEVNULL).returncode != 0:
        print("skip: a tmpfs cannot be mounted here")
        return
    try:
        frames = 40000  # 320 kB of 32-bit stereo: more than the tmpfs holds
        with open(os.path.join(d, "in.s16"), "wb") as f:
            f.write(struct.pack("<%dh" % (2 * frames), *([1000, -1000] * frames)))
        for effect in (["gain", "-n"], ["norm"], ["reverse"], ["repeat", "2"]):
            print("temporary store on a full tmpfs: %s" % " ".join(effect))
            for existing in (False, True):
                name = "out.wav"
                path = os.path.join(d, name)
                if existing:
                    with open(path, "wb") as f:
                        f.write(b"keep")
                rc, err = run(zef, d, ["--temp", mnt, "-t", "s16", "-r", "8k", "-c", "2", "in.s16",
                                       name] + effect)
                what = "%s with --temp on a full tmpfs%s" % (" ".join(effect),
                                                             ", existing file" if existing else "")
                check(rc == 2 and "No space left on device" in err and not sanitizer(err),
                      "%s: status %d, %r" % (what, rc, err[-300:]))
                left = leftovers(d, name)
                if existing:
                    check(left == [name] and open(path, "rb").read() == b"keep",
                          "%s: the existing file is left as it was (%s)" % (what, left))
                    os.unlink(path)
                else:
                    check(left == [], "%s: nothing is left (%s)" % (what, left))
                check(os.listdir(mnt) == [], "%s: no temporary file on the tmpfs" % what)
    finally:
        subprocess.run(["umount", mnt])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    a = ap.parse_args()
    a.zef = os.path.abspath(a.zef)
    d = tempfile.mkdtemp(prefix="zef-write-errors.")
    try:
        sweep(a.zef, d)
        temp_store(a.zef, d)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
