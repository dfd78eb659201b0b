#!/usr/bin/python3
"""Runs the built zef program on tables of cases and checks what it does.

A table (cases/*.tsv) has one case a row, columns separated by tabs:

  name     a name for reports
  setup    files to create before the run, ";"-separated: NAME=TEXT (with \\n,
           \\t, \\0, \\xHH escapes), mkdir:NAME, ln:NAME=TARGET (a hard link),
           ln-s:NAME=TARGET (a symbolic link), chmod:NAME=MODE (octal),
           sh:COMMAND (a shell command line run in the case's directory, the
           program under test as $ZEF; it must succeed), or "-"
  args     the command line after the program name, split as a shell would;
           leading NAME=VALUE words set the environment (argv0=NAME runs the
           program under that name; RLIMIT_FSIZE=N limits the size of files it
           may write, with SIGXFSZ ignored unless SIGXFSZ=default); "< FILE" feeds standard input from FILE, "<&-" and ">&-" close standard input and output
  status   the exit status, or "*" for any
  stderr   the exact standard error text (\\n escapes), or "*" for any
  check    ";"-separated: FILE=TYPE:v1,v2,... (samples of a headerless file:
           TYPE is s8, s16, s32, f32 or f64, little-endian), stdout=TYPE:...,
           !FILE (must not exist), FILE==OTHER (same bytes), FILE~TEXT (the
           file holds TEXT, with \\xHH escapes too), FILE!~TEXT (it does not),
           stdout~TEXT, stderr~TEXT (with stderr "*": part of a long text), or "-"

Every case runs in a fresh directory holding the fixtures below, with
AUDIODRIVER, AUDIODEV and ZEF_OPTS removed from the environment.
"""

import argparse
import glob
import os
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

FORMATS = {"s8": "b", "s16": "h", "s32": "i", "f32": "f", "f64": "d", "u8": "B"}

# Headerless fixtures: name -> (type, samples).
FIXTURES = {
    "a.s32": ("s32", [1000000000, -1000000000, 2147483647, -2147483648, 0, 12345]),
    "b.s32": ("s32", [1000000000, 1000000000, 2147483647, 100]),
    "st.s32": ("s32", [1, 2, 3, 4, 5, 6]),
    "p.s32": ("s32", [2147483647]),
    "n.s32": ("s32", [-2147483647]),
    "m.s16": ("s16", [0, 1, -1, 32767, -32768, 1000, -1000, 12345]),
    "st.s16": ("s16", [1, -1, 2, -2, 3, -3, 4, -4]),
}


def pack(kind, values):
    return struct.pack("<%d%s" % (len(values), FORMATS[kind]), *values)


def unpack(kind, data):
    size = struct.calcsize(FORMATS[kind])
    n = len(data) // size
    return list(struct.unpack("<%d%s" % (n, FORMATS[kind]), data[: n * size]))


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and text[i + 1:i + 2] == "x" and i + 4 <= len(text):
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        elif c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"n": "\n", "t": "\t", "0": "\0", "\\": "\\"}.get(nxt, "\\" + nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_values(kind, text):
    if not text:
        return []
    conv = float if kind.startswith("f") else int
    return [conv(v) for v in text.split(",")]


def check_samples(what, got_bytes, expected):
    kind, _, values = expected.partition(":")
    if kind not in FORMATS:
        return "%s: unknown sample type %s" % (what, kind)
    want = parse_values(kind, values)
    got = unpack(kind, got_bytes)
    if got != want:
        return "%s: samples %s, expected %s" % (what, got, want)
    return None


def run_case(zef, row, workdir):
    name, setup, args, status, stderr_want, checks = row
    for f, (kind, values) in FIXTURES.items():
        with open(os.path.join(workdir, f), "wb") as fh:
            fh.write(pack(kind, values))
    if setup != "-":
        for item in setup.split(";"):
            if item.startswith("sh:"):
                subprocess.run(item[3:], shell=True, check=True, cwd=workdir,
                               env=dict(os.environ, ZEF=zef), stdin=subprocess.DEVNULL,
                               timeout=60)
                continue
            if item.startswith("mkdir:"):
                os.mkdir(os.path.join(workdir, item[6:]))
                continue
            if item.startswith("ln:") or item.startswith("ln-s:"):
                kind, _, link = item.partition(":")
                lname, _, target = link.partition("=")
                if kind == "ln-s":
                    os.symlink(target, os.path.join(workdir, lname))
                else:
                    os.link(os.path.join(workdir, target), os.path.join(workdir, lname))
                continue
            if item.startswith("chmod:"):
                fname, _, mode = item[6:].partition("=")
                os.chmod(os.path.join(workdir, fname), int(mode, 8))
                continue
            fname, _, text = item.partition("=")
            with open(os.path.join(workdir, fname), "wb") as fh:
                fh.write(unescape(text).encode("latin-1"))

    words = shlex.split(args)
    env = {k: v for k, v in os.environ.items()
           if k not in ("AUDIODRIVER", "AUDIODEV", "ZEF_OPTS", "OSS_AUDIODEV")}
    argv0, fsize, xfsz_default = "zef", None, False
    while words and re.match(r"[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        key, _, value = words.pop(0).partition("=")
        if key == "argv0":
            argv0 = value
        elif key == "RLIMIT_FSIZE":
            fsize = int(value)
        elif key == "SIGXFSZ":
            xfsz_default = value == "default"
        else:
            env[key] = value
    stdin_file = subprocess.DEVNULL
    closed = [fd for word, fd in (("<&-", 0), (">&-", 1)) if word in words]
    words = [w for w in words if w not in ("<&-", ">&-")]
    if "<" in words:
        i = words.index("<")
        stdin_file = open(os.path.join(workdir, words[i + 1]), "rb")
        del words[i:i + 2]

    def limits():
        for fd in closed:
            os.close(fd)
        if fsize is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL if xfsz_default else signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    try:
        proc = subprocess.run([argv0] + words, executable=zef, cwd=workdir, env=env,
                              stdin=stdin_file, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limits, timeout=60)
    finally:
        if stdin_file is not subprocess.DEVNULL:
            stdin_file.close()
    errors = []
    if b"Sanitizer" in proc.stderr or b"runtime error:" in proc.stderr:
        errors.append("sanitizer report: %r" % proc.stderr[-2000:])
    if status != "*" and proc.returncode != int(status):
        errors.append("status %d, expected %s" % (proc.returncode, status))
    err_text = proc.stderr.decode("latin-1")
    if stderr_want != "*" and err_text != unescape(stderr_want):
        errors.append("stderr %r, expected %r" % (err_text, unescape(stderr_want)))
    if checks != "-":
        for check in checks.split(";"):
            if check.startswith("!"):
                found = glob.glob(os.path.join(workdir, check[1:]))
                if found:
                    errors.append("%s exists" % ", ".join(os.path.basename(f) for f in found))
            elif "@" in check and re.fullmatch(r"[^@]+@[0-7]{3,4}", check):
                fname, _, mode = check.partition("@")
                path = os.path.join(workdir, fname)
                if not os.path.exists(path):
                    errors.append("%s missing" % fname)
                elif os.stat(path).st_mode & 0o7777 != int(mode, 8):
                    errors.append("%s has mode %o, expected %s"
                                  % (fname, os.stat(path).st_mode & 0o7777, mode))
            elif "==" in check:
                a, b = check.split("==", 1)
                pa, pb = os.path.join(workdir, a), os.path.join(workdir, b)
                if not (os.path.exists(pa) and os.path.exists(pb)):
                    errors.append("%s or %s missing" % (a, b))
                elif open(pa, "rb").read() != open(pb, "rb").read():
                    errors.append("%s differs from %s" % (a, b))
            elif "~" in check and ("=" not in check or check.index("~") < check.index("=")):
                target, text = check.split("~", 1)
                absent = target.endswith("!")
                target = target.rstrip("!")
                if target in ("stdout", "stderr"):
                    data = proc.stdout if target == "stdout" else proc.stderr
                else:
                    path = os.path.join(workdir, target)
                    data = open(path, "rb").read() if os.path.exists(path) else None
                if data is None:
                    errors.append("%s missing" % target)
                elif (unescape(text).encode("latin-1") in data) == absent:
                    errors.append("%s %s %r" % (target, "holds" if absent else "lacks",
                                                unescape(text)))
            else:
                target, expected = check.split("=", 1)
                if target == "stdout":
                    data = proc.stdout
                else:
                    path = os.path.join(workdir, target)
                    if not os.path.exists(path):
                        errors.append("%s missing" % target)
                        continue
                    data = open(path, "rb").read()
                problem = check_samples(target, data, expected)
                if problem:
                    errors.append(problem)
    return errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zef", required=True)
    parser.add_argument("tables", nargs="+")
    opts = parser.parse_args()
    passed = failed = 0
    for table in opts.tables:
        with open(table, encoding="utf-8") as fh:
            lines = fh.read().split("\n")
        for number, line in enumerate(lines, 1):
            if not line.strip() or line.startswith("#"):
                continue
            row = line.split("\t")
            if len(row) != 6:
                print("%s:%d: %d columns, expected 6" % (table, number, len(row)))
                failed += 1
                continue
            workdir = tempfile.mkdtemp(prefix="zef-e2e-")
            try:
                errors = run_case(os.path.abspath(opts.zef), row, workdir)
            except Exception as e:  # a broken case is a failed case
                errors = ["runner: %r" % (e,)]
            finally:
                shutil.rmtree(workdir, ignore_errors=True)
            where = "%s:%d %s" % (os.path.basename(table), number, row[0])
            if errors:
                failed += 1
                print("FAIL %s" % where)
                for e in errors:
                    print("    " + e)
            else:
                passed += 1
                print("ok   %s" % where)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
