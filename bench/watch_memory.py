#!/usr/bin/env python3
"""How much memory does the watcher take for one large dropped file? Each
file below is dropped into a fresh watcher's folder (the ECR emulator on a
line at 115200 bit/s behind it), the watcher is stopped once the file is in Done, and
its peak resident memory (ru_maxrss, as /usr/bin/time -v reports it) is
printed beside the file's size:

  short-lines  one real command, then 64 MiB of 10-byte lines that send
               nothing ("x0000001\\r\\n")
  32-byte-lines the same with lines of 32 bytes
  long-lines   one real command, then 64 lines of 1 MiB each
  one-line     one real command, then a single line of 63 MiB

Not a test: it measures and reports. Measured 2026-12-18 on the 2-core build
VM with other builds running (peak RSS / file size):

  file            before (2.9.6)        now
  short-lines     707.6 MiB (11.06 x)   refused, 6710850 lines (28.7 MiB)
  32-byte-lines   389.7 MiB (6.09 x)    69.4 MiB (1.08 x)
  long-lines       69.6 MiB (1.09 x)    69.3 MiB (1.08 x)
  one-line         67.6 MiB (1.07 x)    67.6 MiB (1.07 x)

The per-line outcomes a run reports (about 100 bytes a line, kept for the
status page) were the cost; a folder batch of more than 65536 lines now goes
without them.

  bench/watch_memory.py [--dist DIR] [--mib 64] [--only short-lines,...]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from emulator import Emulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FIRST = b"F,1,_ __;ONE REAL SALE\r\n"
MIB = 1 << 20


def short_lines(f, mib):
    block = b"".join(b"x%07d\r\n" % (n % 10000000) for n in range(MIB // 10))
    written = 0
    while written + len(block) <= mib * MIB:
        f.write(block)
        written += len(block)


def lines_of_32(f, mib):
    block = b"".join(b"x line that sends nothing %04d\r\n" % (n % 10000) for n in range(MIB // 32))
    for _ in range(mib):
        f.write(block)


def long_lines(f, mib):
    line = b"x" + b"y" * (MIB - 3) + b"\r\n"
    for _ in range(mib):
        f.write(line)


def one_line(f, mib):
    f.write(b"x")
    block = b"z" * MIB
    for _ in range(mib - 1):
        f.write(block)
    f.write(b"\r\n")


FILES = {"short-lines": short_lines, "32-byte-lines": lines_of_32, "long-lines": long_lines, "one-line": one_line}


def measure(args, name, fill):
    folder = tempfile.mkdtemp(prefix="tillwire-bench-")
    try:
        emulator = Emulator(os.path.join(args.dist, "ecr-emulator"), folder)
        try:
            with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
                f.write("[Communication]\r\nPort=3\r\nBaud=48\r\n[Ports]\r\nCOM3=%s\r\n"
                        "[Watch]\r\nSettleMs=100\r\nLargestFileMB=%d\r\n[Http]\r\nListen=\r\n"
                        % (emulator.link, args.mib + 2))
            staging = os.path.join(folder, "staging")
            os.makedirs(staging)
            part = os.path.join(staging, name + ".inp")
            with open(part, "wb") as f:
                f.write(FIRST)
                fill(f, args.mib)
            size = os.path.getsize(part)
            watcher = subprocess.Popen([os.path.join(args.dist, "tillwire-watch"), "--config",
                                        os.path.join(folder, "Tillwire.ini")], cwd=folder,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # The watcher says it is watching once it is ready.
            while True:
                line = watcher.stderr.readline()
                if not line:
                    sys.exit("the watcher did not start")
                if b"watching" in line:
                    break
            started = time.monotonic()
            os.rename(part, os.path.join(folder, "Inbox", name + ".inp"))
            # Printed (Done) or refused (Failed), the file's way ends there.
            ends = [os.path.join(folder, "Inbox", end) for end in ("Done", "Failed")]
            while not any(os.path.isdir(end) and os.listdir(end) for end in ends):
                if watcher.poll() is not None:
                    sys.exit("the watcher ended")
                time.sleep(0.05)
            outcome = "printed" if os.listdir(ends[0]) else "refused"
            wall = time.monotonic() - started
            watcher.send_signal(signal.SIGTERM)
            _, status, usage = os.wait4(watcher.pid, 0)
            watcher.returncode = os.waitstatus_to_exitcode(status)
            watcher.stderr.close()
            peak = usage.ru_maxrss * 1024
            print("%-13s %6.1f MiB file, %s, peak RSS %7.1f MiB (%.2f x the file), %.1f s"
                  % (name, size / MIB, outcome, peak / MIB, peak / size, wall))
        finally:
            emulator.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"))
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--only", default=",".join(FILES))
    args = parser.parse_args()
    for name in args.only.split(","):
        measure(args, name, FILES[name])


if __name__ == "__main__":
    main()
