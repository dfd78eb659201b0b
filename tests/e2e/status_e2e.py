#!/usr/bin/python3
"""The built zef as the information tool (zefi, zef --info), its status line,
interrupts (skip, abort), the interactive terminal and the overwrite prompt.

Signals reach zef at known points: its input is a FIFO that this script holds
open, so zef waits in a read until the script closes it. Terminal behaviour
runs on a pseudo-terminal that is zef's standard input.
"""

import argparse
import errno
import fcntl
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import wave

import numpy as np
import scipy.io.wavfile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def clean_env():
    env = dict(os.environ)
    for k in ("AUDIODRIVER", "AUDIODEV", "ZEF_OPTS", "MIXERDEV", "OSS_AUDIODEV"):
        env.pop(k, None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def au_file(path, rate, channels, samples, annotation=b""):
    """16-bit linear AU with an annotation (its comments)."""
    ann = annotation + b"\0" * (8 - len(annotation) % 8)
    data = struct.pack(">%dh" % len(samples), *samples)
    with open(path, "wb") as f:
        f.write(struct.pack(">4sIIIII", b".snd", 24 + len(ann), len(data), 3, rate, channels))
        f.write(ann + data)


def make_fixtures(d):
    t = np.arange(88200) / 44100.0
    scipy.io.wavfile.write(os.path.join(d, "a.wav"), 44100,
                           (np.sin(2 * np.pi * 440 * t) * 16000).astype(np.int16))
    scipy.io.wavfile.write(os.path.join(d, "b.wav"), 48000, np.zeros((48000, 2), np.int16))
    scipy.io.wavfile.write(os.path.join(d, "half.wav"), 8000,
                           np.full(8000, 16384, np.int16))
    scipy.io.wavfile.write(os.path.join(d, "full.wav"), 8000,
                           np.tile(np.array([32767, -32768], np.int16), 4000))
    # Signals of one polarity and their mirror images: the meter and the
    # headroom go by the size of a sample, whatever its sign.
    scipy.io.wavfile.write(os.path.join(d, "neghalf.wav"), 8000,
                           np.full(8000, -16384, np.int16))
    scipy.io.wavfile.write(os.path.join(d, "posfull.wav"), 8000,
                           np.full(8000, 32767, np.int16))
    scipy.io.wavfile.write(os.path.join(d, "negfull.wav"), 8000,
                           np.full(8000, -32768, np.int16))
    au_file(os.path.join(d, "c.au"), 8000, 1, [0, 1, 2, 3],
            b"Title=Hi\x1b[31m\nArtist=Me")
    au_file(os.path.join(d, "one.au"), 8000, 1, [0] * 80, b"just one")
    # A raw-type file whose length is known only from its size, and a pipe
    # (unknown length) is exercised through "-" below.
    with open(os.path.join(d, "d.s16"), "wb") as f:
        f.write(struct.pack("<8000h", *([100] * 8000)))
    with open(os.path.join(d, "list.m3u"), "w") as f:
        f.write("a.wav\nmissing.wav\nb.wav\n")
    with open(os.path.join(d, "junk.wav"), "wb") as f:
        f.write(b"RIFF\x10\0\0\0WAVEfmt \x02\0\0\0")


# ---- zefi -------------------------------------------------------------------

LONG_A = ("\nInput File     : 'a.wav'\nChannels       : 1\nSample Rate    : 44100\n"
          "Precision      : 16-bit\n"
          "Duration       : 00:00:02.00 = 88200 samples = 150 CDDA sectors\n"
          "File Size      : 176k\nBit Rate       : 706k\n"
          "Sample Encoding: 16-bit Signed Integer PCM\nEndian Type    : little\n"
          "Reverse Nibbles: no\nReverse Bits   : no\n\n")
LONG_B = ("\nInput File     : 'b.wav'\nChannels       : 2\nSample Rate    : 48000\n"
          "Precision      : 16-bit\n"
          "Duration       : 00:00:01.00 = 48000 samples ~ 75 CDDA sectors\n"
          "File Size      : 192k\nBit Rate       : 1.54M\n"
          "Sample Encoding: 16-bit Signed Integer PCM\nEndian Type    : little\n"
          "Reverse Nibbles: no\nReverse Bits   : no\n\n")

# (arguments, standard input, status, standard output, standard error or None)
ZEFI_CASES = [
    (["a.wav"], None, 0, LONG_A, ""),
    (["a.wav", "b.wav"], None, 0, LONG_A + LONG_B + "Total Duration of 2 files: 00:00:03.00\n", ""),
    (["-t", "a.wav", "c.au", "d.s16"], None, 0, "wav\nau\ns16\n", None),
    (["-r", "a.wav", "b.wav"], None, 0, "44100\n48000\n", ""),
    (["-c", "a.wav", "b.wav"], None, 0, "1\n2\n", ""),
    (["-s", "a.wav", "b.wav"], None, 0, "88200\n48000\n", ""),
    (["-d", "a.wav", "b.wav"], None, 0, "00:00:02.00\n00:00:01.00\n", ""),
    (["-D", "a.wav", "c.au"], None, 0, "2.000000\n0.000500\n", ""),
    (["-b", "a.wav", "c.au"], None, 0, "16\n16\n", ""),
    (["-B", "a.wav", "b.wav"], None, 0, "706k\n1.54M\n", ""),
    (["-p", "a.wav"], None, 0, "16\n", ""),
    (["-e", "a.wav"], None, 0, "Signed Integer PCM\n", ""),
    (["-a", "c.au", "one.au"], None, 0, "Title=Hi\x1b[31m\nArtist=Me\njust one\n", ""),
    # The last selection wins.
    (["-r", "-c", "a.wav"], None, 0, "1\n", ""),
    (["-T", "-s", "a.wav", "b.wav"], None, 0, "136200.000000\n", ""),
    (["-T", "-d", "a.wav", "b.wav"], None, 0, "00:00:03.00\n", ""),
    (["-T", "-D", "a.wav", "b.wav"], None, 0, "3.000000\n", ""),
    (["-T", "-r", "a.wav"], None, 0, "44100\n", "zefi: ignoring -T; n/a with other given option"),
    # Unreadable files are counted in the exit status, the rest still shown.
    (["-r", "nope1", "a.wav", "nope2", "junk.wav"], None, 3, "44100\n", None),
    (["-r", "list.m3u"], None, 1, "44100\n48000\n", None),
    (["-V", "-r", "a.wav"], None, 0, "44100\n",
     "zefi INFO formats: detected file format type `wav'\n"),
    (["-Vx", "a.wav"], None, 1, "", "zefi FAIL zef: Verbosity value `x' is not a non-negative integer\n"),
]


def run_zefi(zef, d, args, stdin, argv0="zefi"):
    p = subprocess.run([argv0] + args, executable=zef, cwd=d, env=clean_env(),
                       input=stdin if stdin is not None else b"",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def test_zefi(zef, d):
    for args, stdin, status, out, err in ZEFI_CASES:
        rc, o, e = run_zefi(zef, d, args, stdin)
        what = "zefi %s" % " ".join(args)
        check(rc == status, "%s: status %d, expected %d (%s)" % (what, rc, status, e))
        if out is not None:
            check(o == out, "%s: stdout %r, expected %r" % (what, o, out))
        if err is not None:
            check(e == err, "%s: stderr %r, expected %r" % (what, e, err))
    # A file of unknown length (standard input) and the totals over it.
    # An AU file of unknown size on a pipe: 0 alone; with -T nothing for
    # the file and a total of 0; no total line in the full form.
    with open(os.path.join(d, "c.au"), "rb") as f:
        au = bytearray(f.read())
    au[8:12] = b"\xff\xff\xff\xff"
    for args, expected in ((["-D"], "0.000000\n"), (["-T", "-D"], "0\n"), (["-T", "-s"], "0\n"),
                           (["-T", "-s", "a.wav"], "0\n"), (["-s"], "0\n")):
        rc, o, e = run_zefi(zef, d, args + ["-"], bytes(au))
        check(rc == 0 and o == expected, "zefi %s on a pipe: %r %r" % (args, o, e))
    rc, o, _ = run_zefi(zef, d, ["a.wav", "-"], bytes(au))
    check(rc == 0 and o.count("Input File") == 2 and "Total Duration" not in o,
          "zefi with a file of unknown length: no total: %d %r" % (rc, o))
    # The same through the converter's --info, and usage.
    rc, o, e = run_zefi(zef, d, ["--info", "-c", "b.wav"], None, argv0="zef")
    check((rc, o) == (0, "2\n"), "zef --info -c: %d %r %r" % (rc, o, e))
    rc, o, e = run_zefi(zef, d, ["--i", "-c", "b.wav"], None, argv0="zef")
    check((rc, o) == (0, "2\n"), "zef --i -c: %d %r %r" % (rc, o, e))
    rc, o, _ = run_zefi(zef, d, [], None)
    check(rc == 0 and "\nUsage: zefi [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a] infile1 ...\n"
          in o and o.endswith("each given file.\n"), "zefi alone: usage, status 0")
    rc, o, _ = run_zefi(zef, d, ["-Q", "a.wav"], None)
    check(rc == 1 and "-a\tShow file comments (annotations) if available\n" in o,
          "zefi -Q: usage, status 1")
    # Several comments in the long form.
    rc, o, _ = run_zefi(zef, d, ["c.au"], None)
    check("Comments       : \nTitle=Hi\x1b[31m\nArtist=Me\n\n" in o, "zefi c.au comments: %r" % o)
    rc, o, _ = run_zefi(zef, d, ["one.au"], None)
    check("Comment        : 'just one'\n" in o, "zefi one.au comment: %r" % o)


def test_zefi_on_terminal(zef, d):
    """Comments printed on a terminal have their control characters escaped."""
    for args, expected in ((["-a", "c.au"], "Title=Hi\\x1b[31m\r\nArtist=Me\r\n"),
                           (["c.au"], "Comments       : \r\nTitle=Hi\\x1b[31m\r\nArtist=Me\r\n")):
        master, slave = pty.openpty()
        p = subprocess.Popen(["zefi"] + args, executable=zef, cwd=d, env=clean_env(),
                             stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        out = read_all(master)
        p.wait(timeout=60)
        os.close(master)
        check(expected in out and "\x1b" not in out,
              "zefi %s on a terminal: %r" % (" ".join(args), out))


def read_all(fd, until=None, limit=30):
    """Reads a pseudo-terminal's master until the text holds `until` (or the
    other side is gone)."""
    out = b""
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if until is not None and until in out.decode("latin-1"):
                break
    return out.decode("latin-1")


# ---- status line ---------------------------------------------------------

STATUS = re.compile(r"\rIn:(\S+) +(\d\d:\d\d:\d\d\.\d\d) \[(\d\d:\d\d:\d\d\.\d\d)\] "
                    r"Out:(\S+) +\[([-=! ]{6})\|([-=! ]{6})\] (Hd:\d+\.\d|      ) Clip:(\S+) *")


def status_lines(err):
    return STATUS.findall(err)


def test_status_line(zef, d):
    # (input, expected last line: percentage, read, left, out, left meter,
    #  right meter, headroom, clips)
    cases = [
        ("full.wav", ("100%", "00:00:01.00", "00:00:00.00", "8.00k", "!=====", "=====!",
                      "Hd:0.0", "0")),
        ("half.wav", ("100%", "00:00:01.00", "00:00:00.00", "8.00k", "=====", "=====", "      ",
                      "0")),
        ("neghalf.wav", ("100%", "00:00:01.00", "00:00:00.00", "8.00k", "=====", "=====",
                         "      ", "0")),
        ("posfull.wav", ("100%", "00:00:01.00", "00:00:00.00", "8.00k", "!=====", "=====!",
                         "Hd:0.0", "0")),
        ("negfull.wav", ("100%", "00:00:01.00", "00:00:00.00", "8.00k", "!=====", "=====!",
                         "Hd:0.0", "0")),
        ("b.wav", ("100%", "00:00:01.00", "00:00:00.00", "48.0k", "", "", "      ", "0")),
    ]
    for name, expected in cases:
        p = subprocess.run(["zef", "-S", name, "-n"], executable=zef, cwd=d, env=clean_env(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        err = p.stderr.decode("latin-1")
        lines = status_lines(err)
        got = tuple(x.strip() for x in lines[-1]) if lines else None
        check(p.returncode == 0 and got == tuple(x.strip() for x in expected),
              "status line of %s: %r" % (name, got))
        check(err.endswith("\nDone.\n"), "%s: ends with a newline and Done.: %r" % (name, err[-40:]))
        first = tuple(x.strip() for x in lines[0]) if lines else None
        check(first is not None and first[0] == "0.00%" and first[1] == "00:00:00.00",
              "%s: first status line %r" % (name, first))
    # Clipping counted by a volume: -v 4 on half scale clips every sample.
    p = subprocess.run(["zef", "-S", "-v", "4", "half.wav", "-n"], executable=zef, cwd=d,
                       env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    lines = status_lines(p.stderr.decode("latin-1"))
    check(lines and lines[-1][7].strip() == "8.00k", "clips in the status line: %r" % lines[-1:])
    # Unknown length: 0% and nothing left.
    p = subprocess.run(["zef", "-S", "-t", "s16", "-r", "8000", "-c", "1", "-", "-n"],
                       executable=zef, cwd=d, env=clean_env(), input=b"\0\1" * 4000,
                       capture_output=True, timeout=60)
    lines = status_lines(p.stderr.decode("latin-1"))
    check(lines and lines[-1][0] == "0.00%" and lines[-1][2] == "00:00:00.00"
          and lines[-1][1] == "00:00:00.50", "unknown length: %r" % lines[-1:])
    # Keys need a terminal.
    p = subprocess.run(["zef", "-q", "--interactive", "half.wav", "i.wav"], executable=zef, cwd=d,
                       env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    check(p.returncode == 0 and p.stderr ==
          b"zef WARN zef: Standard input has to be a terminal for interactive mode\n",
          "--interactive without a terminal: %r" % p.stderr)
    # -q: nothing at all.
    p = subprocess.run(["zef", "-q", "a.wav", "-n"], executable=zef, cwd=d, env=clean_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    check(p.stderr == b"", "-q prints nothing: %r" % p.stderr[:80])


# ---- interrupts -------------------------------------------------------------

def samples_of(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16)


class FifoRun:
    """zef reading inputs from FIFOs that this object holds open (zef opens
    its inputs from the last to the first)."""

    def __init__(self, zef, d, args, stdin=subprocess.DEVNULL, preexec=None, fifos=("in.fifo",)):
        paths = [os.path.join(d, name) for name in fifos]
        for path in paths:
            if os.path.exists(path):
                os.unlink(path)
            os.mkfifo(path)
        def start():
            own_job(preexec)

        self.p = subprocess.Popen(["zef"] + args, executable=zef, cwd=d, env=clean_env(),
                                  stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  preexec_fn=start)
        self.writers = {}
        for name, path in reversed(list(zip(fifos, paths))):
            self.writers[name] = os.open(path, os.O_WRONLY)
        self.w = self.writers[fifos[0]]
        self.err = b""

    def feed(self, data):
        os.write(self.w, data)

    def wait_for(self, text, limit=30):
        """Reads standard error until it holds text."""
        end = time.time() + limit
        while text not in self.err and time.time() < end:
            r, _, _ = select.select([self.p.stderr], [], [], 0.2)
            if r:
                chunk = os.read(self.p.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.err += chunk
        return text in self.err

    def close(self, name):
        os.close(self.writers.pop(name))

    def finish(self):
        for fd in self.writers.values():
            os.close(fd)
        self.writers = {}
        _, rest = self.p.communicate(timeout=60)
        self.err += rest
        return self.p.returncode, self.err.decode("latin-1")


def wait_delivered(pid, sig):
    """Waits until the signal is no longer pending (two signals of one kind
    sent at once may arrive as one)."""
    bit = 1 << (sig - 1)
    for _ in range(200):
        with open("/proc/%d/status" % pid) as f:
            pending = [int(l.split()[1], 16) for l in f if l.startswith(("SigPnd", "ShdPnd"))]
        if not any(p & bit for p in pending):
            return
        time.sleep(0.01)


FIRST = (np.arange(20000) % 2000 - 1000).astype(np.int16)


def test_interrupts(zef, d):
    second = samples_of(os.path.join(d, "half.wav"))
    raw = ["-t", "s16", "-r", "8000", "-c", "1", "in.fifo"]

    # Ctrl-C with two inputs skips to the next: the output holds a prefix of
    # the first input and the whole second one, in a valid file.
    run = FifoRun(zef, d, ["-S"] + raw + ["half.wav", "skip.wav"])
    run.feed(FIRST.tobytes())
    check(run.wait_for(b"In:"), "skip: a status line appears")
    run.p.send_signal(signal.SIGINT)
    rc, err = run.finish()
    check(rc == 0 and "\nSkipped (Ctrl-C twice to quit).\n" in err and err.endswith("Done.\n"),
          "skip: status %d, %r" % (rc, err[-120:]))
    out = samples_of(os.path.join(d, "skip.wav"))
    k = len(out) - len(second)
    check(0 <= k <= len(FIRST) and np.array_equal(out[:k], FIRST[:k])
          and np.array_equal(out[k:], second), "skip: output is a prefix of the first input and all of the second")

    # A second Ctrl-C within a second aborts; the output is finalised and
    # valid. Both inputs are FIFOs, so that zef is still reading the second
    # when the second Ctrl-C comes.
    run = FifoRun(zef, d, ["-S"] + raw + raw[:-1] + ["in2.fifo", "abort.wav"],
                  fifos=("in.fifo", "in2.fifo"))
    run.feed(FIRST.tobytes())
    check(run.wait_for(b"In:"), "abort: a status line appears")
    run.p.send_signal(signal.SIGINT)
    wait_delivered(run.p.pid, signal.SIGINT)
    # The skip is seen at the next read, which may wait for the first input.
    run.close("in.fifo")
    check(run.wait_for(b"Skipped (Ctrl-C twice to quit)."), "first Ctrl-C skips")
    run.p.send_signal(signal.SIGINT)
    wait_delivered(run.p.pid, signal.SIGINT)
    os.write(run.writers["in2.fifo"], np.full(1000, 5000, np.int16).tobytes())
    rc, err = run.finish()
    check(rc == 0 and err.endswith("\nAborted.\n"), "double Ctrl-C: %d %r" % (rc, err[-80:]))
    # What was read of each input before the abort: a prefix of the first,
    # then at most what the second got (5000 is not in the first).
    out = samples_of(os.path.join(d, "abort.wav"))
    k = int(np.argmax(out == 5000)) if (out == 5000).any() else len(out)
    check(np.array_equal(out[:k], FIRST[:k]) and (out[k:] == 5000).all() and len(out) - k <= 1000,
          "double Ctrl-C: the output is valid and holds what was read")

    # One input: Ctrl-C aborts at once; SIGTERM and SIGHUP (a closed
    # terminal) abort too, and the header states the length written.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        run = FifoRun(zef, d, ["-S"] + raw + ["one.wav"])
        run.feed(FIRST.tobytes())
        check(run.wait_for(b"In:"), "%s: a status line appears" % sig.name)
        run.p.send_signal(sig)
        rc, err = run.finish()
        out = samples_of(os.path.join(d, "one.wav"))
        check(rc == 0 and err.endswith("\nAborted.\n") and np.array_equal(out, FIRST[:len(out)]),
              "%s with one input: %d %r" % (sig.name, rc, err[-80:]))
        with open(os.path.join(d, "one.wav"), "rb") as f:
            data = f.read()
        check(struct.unpack("<I", data[40:44])[0] == len(data) - 44 == 2 * len(out),
              "%s with one input: the header states the length written" % sig.name)


# ---- terminal ------------------------------------------------------------

def lflags(fd):
    return termios.tcgetattr(fd)[3]


def own_job(then=None):
    """In the child: default signal actions whatever the test runner ignores
    (a background job ignores SIGINT and SIGQUIT), and a process group of its
    own, so that a stop signal really stops it (the kernel discards stop
    signals sent to an orphaned process group, as a CI job's often is)."""
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM, signal.SIGTSTP):
        signal.signal(sig, signal.SIG_DFL)
    os.setpgid(0, 0)
    if then:
        then()


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def test_interactive(zef, d):
    raw = ["-t", "s16", "-r", "8000", "-c", "1", "in.fifo"]
    # Keys on a terminal: "V" with no usable mixer rings the bell; the
    # terminal is raw while zef runs and restored after.
    master, slave = pty.openpty()
    before = lflags(slave)
    env_mixer = os.path.join(d, "no-such-mixer")
    os.environ["MIXERDEV"] = env_mixer
    run = FifoRun(zef, d, ["-S", "--interactive"] + raw + ["-n"], stdin=slave)
    del os.environ["MIXERDEV"]
    run.feed(FIRST.tobytes())
    check(run.wait_for(b"In:"), "interactive: a status line appears")
    flags = lflags(slave)
    check(not flags & (termios.ICANON | termios.ECHO), "interactive: raw mode while running")
    os.write(master, b"Vv")
    run.feed(FIRST.tobytes())
    check(run.wait_for(b"\a\a"), "interactive: the bell rings for each key (no mixer)")
    rc, err = run.finish()
    check(rc == 0 and lflags(slave) == before, "interactive: terminal restored after the run")
    os.close(master)
    os.close(slave)

    # Ended by a signal it does not handle: the terminal is restored still;
    # SIGHUP ends the run as SIGTERM does.
    for sig in (signal.SIGHUP, signal.SIGQUIT):
        master, slave = pty.openpty()
        before = lflags(slave)
        run = FifoRun(zef, d, ["-S", "--interactive"] + raw + ["-n"], stdin=slave, preexec=no_core)
        run.feed(FIRST.tobytes())
        check(run.wait_for(b"In:"), "%s: a status line appears" % sig.name)
        check(not lflags(slave) & termios.ICANON, "%s: raw mode while running" % sig.name)
        run.p.send_signal(sig)
        rc, _ = run.finish()
        check(rc == (0 if sig == signal.SIGHUP else -sig) and lflags(slave) == before,
              "%s: ends by the signal (%d) with the terminal restored" % (sig.name, rc))
        os.close(master)
        os.close(slave)

    # Stopped and continued: cooked while stopped, raw again after.
    master, slave = pty.openpty()
    before = lflags(slave)
    run = FifoRun(zef, d, ["-S", "--interactive"] + raw + ["-n"], stdin=slave)
    run.feed(FIRST.tobytes())
    check(run.wait_for(b"In:"), "stop: a status line appears")
    run.p.send_signal(signal.SIGTSTP)
    stopped = False
    for _ in range(400):
        with open("/proc/%d/stat" % run.p.pid) as f:
            if f.read().split(") ")[1][0] == "T":
                stopped = True
                break
        time.sleep(0.05)
    check(stopped and lflags(slave) == before, "stop: terminal restored while stopped")
    run.p.send_signal(signal.SIGCONT)
    raw_again = False
    for _ in range(100):
        if not lflags(slave) & termios.ICANON:
            raw_again = True
            break
        time.sleep(0.05)
    check(raw_again, "continue: raw mode again")
    rc, _ = run.finish()
    check(rc == 0 and lflags(slave) == before, "stop: restored at the end")
    os.close(master)
    os.close(slave)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().split(") ")[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_prompt(zef, d):
    out = os.path.join(d, "exists.wav")
    # (what is typed, status, the file is overwritten, prompts seen)
    cases = [
        (b"y\n", 0, True, 1),
        (b"  Y and more\n", 0, True, 1),
        (b"n\n", 2, False, 1),
        (b"x\nq\nN\n", 2, False, 3),
        (b"\x04", 2, False, 1),  # end of input refuses
    ]
    for typed, status, overwritten, prompts in cases:
        with open(out, "wb") as f:
            f.write(b"keep")
        for nonblocking in (False, True):
            master, slave = pty.openpty()
            if nonblocking:
                fl = fcntl.fcntl(slave, fcntl.F_GETFL)
                fcntl.fcntl(slave, fcntl.F_SETFL, fl | os.O_NONBLOCK)
            p = subprocess.Popen(["zef", "--no-clobber", "half.wav", "exists.wav"],
                                 executable=zef, cwd=d, env=clean_env(), stdin=slave,
                                 stdout=subprocess.DEVNULL, stderr=slave)
            os.close(slave)  # the master then ends when zef does
            shown = read_all(master, until="(y/n)? ")
            check("zef WARN zef: Output file `exists.wav' already exists" in shown
                  and shown.endswith("zef zef: overwrite `exists.wav' (y/n)? "),
                  "prompt shown: %r" % shown)
            if nonblocking and typed == b"y\n":
                # Waiting for the answer costs no processor time.
                c0 = cpu_seconds(p.pid)
                time.sleep(0.5)
                check(cpu_seconds(p.pid) - c0 < 0.2, "prompt on a non-blocking terminal spins")
            os.write(master, typed)
            shown += read_all(master)
            p.wait(timeout=60)
            os.close(master)
            with open(out, "rb") as f:
                data = f.read()
            check(p.returncode == status and (data != b"keep") == overwritten
                  and shown.count("(y/n)? ") == prompts,
                  "prompt answered %r (non-blocking %s): status %d, %d prompts" %
                  (typed, nonblocking, p.returncode, shown.count("(y/n)? ")))
            if overwritten:
                with open(out, "wb") as f:
                    f.write(b"keep")
    # Not a terminal: refused without a prompt.
    with open(out, "wb") as f:
        f.write(b"keep")
    p = subprocess.run(["zef", "--no-clobber", "half.wav", "exists.wav"], executable=zef, cwd=d,
                       env=clean_env(), input=b"y\n", capture_output=True, timeout=60)
    check(p.returncode == 2 and b"(y/n)" not in p.stderr and open(out, "rb").read() == b"keep",
          "prompt without a terminal refuses")


# ---- the player's short form -------------------------------------------------

def find_libaoss():
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"):
        for n in ("libaoss.so", "libaoss.so.0"):
            if os.path.exists(os.path.join(d, n)):
                return os.path.join(d, n)
    return None


SHORT_T = (" File Size: 1.70k     Bit Rate: 136k\n"
           "  Encoding: Signed PCM    Info: Nice\n"
           "  Channels: 1 @ 16-bit   Track: 3 of 9\n"
           "Samplerate: 8000Hz       Album: Record\n"
           "Replaygain: off         Artist: Band\n"
           "  Duration: 00:00:00.10  Title: Song\n\n")


def test_player_short_form(zef, d):
    """play shows each input in the short form (through alsa-oss, which turns
    the device calls into ALSA's file plugin)."""
    preload = find_libaoss()
    if not preload:
        print("libaoss.so not found: the player's short form is not checked")
        return
    home = os.path.join(d, "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm.dsp0 {\n type file\n slave.pcm null\n file "%s/played.raw"\n'
                ' format "raw"\n}\n' % home)
    au_file(os.path.join(d, "t.au"), 8000, 1, [1000] * 800,
            b"Title=Song\nArtist=Band\nAlbum=Record\nTracknumber=3\nTracktotal=9\nComment=Nice")
    env = clean_env()
    env.update(HOME=home, LD_PRELOAD=preload,
               ASAN_OPTIONS=env["ASAN_OPTIONS"] + ":verify_asan_link_order=0")
    with open(os.path.join(d, "t.au"), "rb") as f:
        data = f.read()
    for args, stdin, head, body in (
            (["t.au"], b"", "\nt.au:\n\n", SHORT_T),
            (["-"], data, "\n-: (au)\n\n",
             SHORT_T.replace("1.70k     Bit Rate: 136k", "0         Bit Rate: 0"))):
        p = subprocess.run(["play"] + args, executable=zef, cwd=d, env=env, input=stdin,
                           capture_output=True, timeout=60)
        err = p.stderr.decode("latin-1")
        check(p.returncode == 0 and err.startswith(head + body + "\rIn:"),
              "play %s: short form %r" % (args, err[:400]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zef", required=True)
    ap.add_argument("only", nargs="*")
    a = ap.parse_args()
    zef = os.path.abspath(a.zef)
    tests = [test_zefi, test_zefi_on_terminal, test_status_line, test_interrupts,
             test_interactive, test_prompt, test_player_short_form]
    passed = failed = 0
    with tempfile.TemporaryDirectory() as d:
        make_fixtures(d)
        for t in tests:
            if a.only and t.__name__ not in a.only:
                continue
            before = len(failures)
            t(zef, d)
            if len(failures) == before:
                passed += 1
            else:
                failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
