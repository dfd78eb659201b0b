#!/usr/bin/python3
"""Plays to and records from the OSS device with no sound hardware.

alsa-oss's libaoss.so, preloaded, turns /dev/dsp calls into ALSA calls on the
pcm "dsp0"; an .asoundrc under a temporary HOME maps that pcm to ALSA's file
plugin, which writes what is played to one file and serves what is recorded
from another, unclocked. The program is run as zef, play and rec, and what
reached the device is compared byte for byte.

A regular file given as device name is checked first, with no preloading: it
must be refused and left as it was. The rest is skipped (status 77) when
libaoss.so is not installed.
"""

import argparse
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SKIP = 77
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def find_libaoss():
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib/x86_64-linux-gnu"):
        for n in ("libaoss.so", "libaoss.so.0"):
            p = os.path.join(d, n)
            if os.path.exists(p):
                return p
    name = ctypes.util.find_library("aoss")
    return name


class Runner:
    def __init__(self, zef, work, preload):
        self.work = work
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        for personality in ("zef", "play", "rec"):
            os.symlink(os.path.abspath(zef), os.path.join(self.bin, personality))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("AUDIODRIVER", "AUDIODEV", "OSS_AUDIODEV", "ZEF_OPTS")}
        # A sanitized build must tolerate a library preloaded before its
        # runtime, and libaoss's own leak.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + \
            "verify_asan_link_order=0:detect_leaks=0"
        if preload:
            self.env["LD_PRELOAD"] = preload
            self.env["HOME"] = work
            with open(os.path.join(work, ".asoundrc"), "w") as f:
                f.write('pcm.dsp0 {\n    type file\n    slave.pcm null\n'
                        '    file "%s/played.raw"\n    infile "%s/recorded.raw"\n'
                        '    format "raw"\n}\n' % (work, work))

    def run(self, personality, args, **env):
        e = dict(self.env)
        e.update(env)
        for f in ("played.raw",):
            p = os.path.join(self.work, f)
            if os.path.exists(p):
                os.remove(p)
        r = subprocess.run([personality] + args, executable=os.path.join(self.bin, personality),
                           cwd=self.work, env=e,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return r.returncode, r.stderr.decode(errors="replace")

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


def regular_file_as_device(r):
    keep = b"not a sound device\n"
    r.write("dsp-typo", keep)
    for what, args in (("play", ["-n", "-t", "oss", "dsp-typo", "trim", "0", "10s"]),
                       ("record", ["-t", "oss", "dsp-typo", "-t", "s16", "out.s16"])):
        status, err = r.run("zef", args)
        side = "output file" if what == "play" else "input "
        want = ("zef FAIL formats: can't open %s `dsp-typo': Unable to reset OSS device "
                "dsp-typo. Possibly accessing an invalid file/device\n" % side)
        check("regular file as device (%s) refused" % what, status == 2 and want in err,
              "status %d, stderr %r" % (status, err))
        check("regular file as device (%s) left intact" % what, r.read("dsp-typo") == keep)
    status, err = r.run("zef", ["-n", "-t", "oss", "no-such-dsp", "trim", "0", "10s"])
    check("missing device name is not created",
          status == 2 and not os.path.exists(r.path("no-such-dsp")) and
          "open failed for device: no-such-dsp\n" in err, "status %d, stderr %r" % (status, err))


def through_the_device(r):
    rng = np.random.default_rng(7)
    s16 = rng.integers(-32768, 32768, 16000, dtype=np.int64).astype("<i2")
    s16[:4] = [32767, -32768, 0, -1]
    r.write("in.s16", s16.tobytes())
    u8 = rng.integers(0, 256, 8000, dtype=np.int64).astype("u1")
    r.write("in.u8", u8.tobytes())
    # What is recorded: the device serves it, at whatever format was asked.
    r.write("recorded.raw", s16.tobytes())

    def played(name, personality, args, expect, **env):
        status, err = r.run(personality, args, **env)
        got = r.read("played.raw") if os.path.exists(r.path("played.raw")) else b""
        check(name, status == 0 and got == expect,
              "status %d, %d bytes played of %d, stderr %r" % (status, len(got), len(expect), err))
        return err

    played("play 16-bit mono", "zef", ["-r", "8000", "-c", "1", "-t", "s16", "in.s16",
                                       "-t", "oss", "/dev/dsp"], s16.tobytes())
    played("play 16-bit stereo to the default name", "zef",
           ["-r", "44100", "-c", "2", "-t", "s16", "in.s16", "-t", "oss", "default"],
           s16.tobytes())
    played("play unsigned bytes", "zef", ["-r", "8000", "-c", "1", "-t", "u8", "in.u8",
                                          "-t", "ossdsp", "-b", "8", "/dev/dsp"], u8.tobytes())
    # The emulation offers no 32-bit format: words instead, with reports.
    s32 = (s16.astype("<i4") << 16).astype("<i4")
    r.write("in.s32", s32.tobytes())
    err = played("32 bits asked, words granted", "zef",
                 ["-V3", "-D", "-r", "8000", "-c", "1", "-t", "s32", "in.s32",
                  "-t", "oss", "-b", "32", "/dev/dsp"], s16.tobytes())
    check("32 bits asked: reports", "zef INFO oss: OSS driver doesn't support 32-bit words\n"
          "zef INFO oss: Forcing to signed words\n" in err, err)
    played("silence from the null input", "zef", ["-D", "-r", "8000", "-c", "1", "-n", "-t", "oss",
                                                  "/dev/dsp", "trim", "0", "100s"],
           bytes(200))
    err = played("play, driver named", "play", ["-V3", "-r", "8000", "-c", "1", "-t", "s16",
                                                "in.s16"], s16.tobytes(), AUDIODRIVER="oss")
    check("play reports the default device name",
          "play INFO oss: Using default OSS device name: /dev/dsp\n" in err, err)
    err = played("play, driver probed, device from OSS_AUDIODEV", "play",
                 ["-V3", "-r", "8000", "-c", "1", "-t", "s16", "in.s16"], s16.tobytes(),
                 OSS_AUDIODEV="/dev/dsp")
    check("OSS_AUDIODEV reported",
          "play INFO oss: Using device name from OSS_AUDIODEV environment variable: /dev/dsp\n"
          in err, err)
    played("play, device from AUDIODEV", "play", ["-r", "8000", "-c", "1", "-t", "s16", "in.s16"],
           s16.tobytes(), AUDIODRIVER="oss", AUDIODEV="/dev/dsp")

    def recorded(name, personality, args, expect, **env):
        if os.path.exists(r.path("out.s16")):
            os.remove(r.path("out.s16"))
        status, err = r.run(personality, args, **env)
        got = r.read("out.s16") if os.path.exists(r.path("out.s16")) else b""
        check(name, status == 0 and got == expect,
              "status %d, %d bytes recorded of %d, stderr %r" % (status, len(got), len(expect),
                                                                 err))

    recorded("record 16-bit mono", "zef", ["-t", "oss", "-r", "8000", "-c", "1", "/dev/dsp",
                                           "-t", "s16", "out.s16", "trim", "0", "16000s"],
             s16.tobytes())
    recorded("record 16-bit stereo", "zef", ["-t", "oss", "-r", "48000", "-c", "2", "default",
                                             "-t", "s16", "out.s16", "trim", "0", "8000s"],
             s16.tobytes())
    recorded("rec personality", "rec", ["-r", "8000", "-c", "1", "-t", "s16", "out.s16",
                                        "trim", "0", "16000s"], s16.tobytes(), AUDIODRIVER="oss")
    # Bytes recorded as unsigned 8-bit samples, written out as 16-bit words.
    raw = s16.tobytes()[:8000]
    words = ((np.frombuffer(raw, "u1").astype(np.int32) ^ 0x80).astype(np.int8).astype("<i2")
             << 8).astype("<i2")
    recorded("record unsigned bytes", "zef",
             ["-t", "oss", "-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned", "/dev/dsp",
              "-t", "s16", "out.s16", "trim", "0", "8000s"], words.tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zef-oss-")
    try:
        regular_file_as_device(Runner(a.zef, os.path.join(work, "plain"), None))
        preload = find_libaoss()
        if not preload:
            print("libaoss.so not found: the device cases are skipped")
            return 1 if failures else SKIP
        through_the_device(Runner(a.zef, os.path.join(work, "aoss"), preload))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
