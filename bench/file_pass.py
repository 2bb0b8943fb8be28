#!/usr/bin/env python3
"""How close is the driver's file pass to copying the file durably?

Makes large command files whose first line is one real command and whose
rest sends nothing, runs the driver on each against the ECR emulator (fast
line, so the file work dominates), and compares it with `cp` and with
`dd conv=fsync` (a copy that is on the disk when it ends) of the same file:

  cpu / durable copy   the driver's CPU time (user + system) divided by the
                       wall time of dd conv=fsync                (target <= 3)
  peak / file          the driver's peak resident memory divided by the file
                       size                                      (target <= 2.5)

The files:
  lines       1,000,000 non-command lines of 38 bytes (38 MB)
  line-ends   50 MB of bare line ends (LF)
  long-line   one 100 MB line of underscores, answered with a 19-digit status value

Not a test: it measures and reports, it does not fail a build.

  bench/file_pass.py [--dist DIR] [--runs 3] [--only lines,line-ends,long-line] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from emulator import Emulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FIRST = b"F,1,_ __;ONE REAL SALE\r\n"


def make_lines(path):
    with open(path, "wb") as f:
        f.write(FIRST)
        chunk = bytearray()
        for n in range(1, 1000001):
            chunk += b"x line that sends nothing no %07d\r\n" % n
            if len(chunk) > 1 << 20:
                f.write(chunk)
                chunk.clear()
        f.write(chunk)


def make_line_ends(path):
    with open(path, "wb") as f:
        f.write(FIRST)
        block = b"\n" * (1 << 20)
        for _ in range(50):
            f.write(block)


def make_long_line(path):
    with open(path, "wb") as f:
        f.write(FIRST)
        f.write(b"x")
        block = b"_" * (1 << 20)
        for _ in range(100):
            f.write(block)
        f.write(b"\r\n")


FILES = {"lines": make_lines, "line-ends": make_line_ends, "long-line": make_long_line}


def timed(command, **kwargs):
    """Wall time, CPU time and peak resident memory (bytes) of one process."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    err = process.stderr.read()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, process.returncode, err


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default=",".join(FILES))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tillwire-filepass-")
    program_dir = os.path.join(work, "program")
    os.makedirs(program_dir)
    driver = os.path.join(program_dir, "tillwire")
    shutil.copy(os.path.join(args.dist, "tillwire"), driver)
    # No log: the file work is measured, not the emulator's.
    emulator = Emulator(os.path.join(args.dist, "ecr-emulator"), work, "--status", "1000000000000000000", log=False)
    try:
        with open(os.path.join(program_dir, "Tillwire.ini"), "w") as f:
            f.write("[Communication]\r\nPort=1\r\nBaud=8\r\nRetry=40\r\n[Answer]\r\nSameFile=0\r\n"
                    "FilePath=%s\r\n[Ports]\r\nCOM1=%s\r\n" % (os.path.join(work, "answer.out"),
                                                             emulator.link))
        print("driver file pass against cp and dd conv=fsync, %d runs each, median figures" % args.runs)
        for name in args.only.split(","):
            source = os.path.join(work, name + ".inp")
            FILES[name](source)
            size = os.path.getsize(source)
            copy = os.path.join(work, "copy.out")
            cp = median([timed(["cp", source, copy])[0] for _ in range(args.runs)])
            dd = median([timed(["dd", "if=" + source, "of=" + copy, "bs=1M", "conv=fsync"])[0]
                         for _ in range(args.runs)])
            runs = []
            for _ in range(args.runs):
                wall, cpu, peak, code, err = timed([driver, source], cwd=work)
                if code != 0:
                    sys.exit("the driver failed on %s: status %d %s" % (name, code, err.decode(errors="replace")))
                runs.append((wall, cpu, peak))
            wall, cpu, peak = (median([r[i] for r in runs]) for i in range(3))
            print("%-9s %6.1f MB  cp %.3f s  dd conv=fsync %.3f s  driver wall %.3f s cpu %.3f s  "
                  "cpu/durable copy %.2f (target <= 3)  peak %.1f MB, peak/file %.2f (target <= 2.5)"
                  % (name, size / 1e6, cp, dd, wall, cpu, cpu / dd, peak / 1e6, peak / size))
            os.unlink(source)
    finally:
        emulator.stop()
        if args.keep:
            print("work folder kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
