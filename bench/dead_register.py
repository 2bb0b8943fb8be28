#!/usr/bin/env python3
"""How long does the driver take to give up on a register that died?

Runs the Linux driver on a command file of N sale lines (default 6) against
the ECR emulator started with --die-after K (default 3): the register executes
line K and from then on answers nothing at all, its terminal still open, as a
till that froze or lost its power right after printing a line. Tillwire.ini
sets only the port and the speed, so the driver's own defaults (Retry=100,
RetryCmd=5) decide how long it keeps trying. For each run it reports:

  wall       the driver's wall time from start to exit
  exit       its exit status (0 end of the run, 4 no answer from the ECR, ...)
  executed   the lines the emulator executed (K when all is well)
  polls      the selects and wake-ups the driver sent to the dead register
  answers    what the answer file (the command file, rewritten) holds, and
             whether the batch journal was left for a later run
  stderr     what the driver said

Compare a baseline build with --dist; the emulator comes from
--emulator-dist (it must know --die-after).

Not a test: it measures and reports, it does not fail a build.

  bench/dead_register.py [--dist DIR] [--emulator-dist DIR] [--lines 6] [--die-after 3] [--runs 1]
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from emulator import Emulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

EXIT_MEANINGS = {0: "the run reached its end", 1: "command file cannot be loaded", 2: "answer file cannot be written",
                 3: "port cannot be opened", 4: "no answer from the ECR", 5: "wrong parameters",
                 6: "a line was sent and the ECR did not confirm it", 7: "journal set aside", 70: "unhandled error"}


def what_the_emulator_saw(text):
    """The counts a dead register's log tells."""
    found = re.search(r"(\d+) commands executed", text)
    return {"executed": int(found.group(1)) if found else None,
            "died": "dead after command frame" in text,
            "selects_while_dead": len(re.findall(r"rx select \S+: switched off", text)),
            "wakes_while_dead": text.count("rx wake-up: switched off"),
            "commands_while_dead": text.count(": switched off, not executed")}


def run_once(args, lines):
    folder = tempfile.mkdtemp(prefix="tillwire-bench-dead-")
    try:
        # Private copies: a rebuild of the dist folders during a long run
        # cannot change what is measured.
        emulator_program = os.path.join(folder, "ecr-emulator")
        shutil.copy(os.path.join(args.emulator_dist, "ecr-emulator"), emulator_program)
        program = os.path.join(folder, "tillwire")
        shutil.copy(os.path.join(args.dist, "tillwire"), program)
        journal = os.path.join(folder, "emulator-journal.txt")
        emulator = Emulator(emulator_program, folder, "--journal", journal, "--die-after", args.die_after,
                            idle_timeout=900)
        link = emulator.link
        try:
            with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
                f.write("[Communication]\r\nPort=3\r\nBaud=4\r\n[Ports]\r\nCOM3=%s\r\n" % link)
            command_file = os.path.join(folder, "cash.inp")
            with open(command_file, "wb") as f:
                f.write(lines)

            started = time.monotonic()
            driver = subprocess.Popen([program, "cash.inp"], cwd=folder, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
            try:
                stdout, stderr = driver.communicate(timeout=args.timeout)
                status = driver.returncode
            except subprocess.TimeoutExpired:
                driver.kill()
                stdout, stderr = driver.communicate()
                status = None
            wall = time.monotonic() - started
            with open(command_file, "rb") as f:
                answer = f.read()
            with open(journal, "rb") as f:
                journal_lines = f.read().decode("latin-1").splitlines()
            left = [os.path.basename(p) for p in glob.glob(os.path.join(folder, "Tillwire-*.journal*"))]
        finally:
            ecr = what_the_emulator_saw(emulator.stop())
        return {"wall": wall, "status": status, "stdout": stdout.decode(errors="replace"),
                "stderr": stderr.decode(errors="replace"), "answer_changed": answer != lines,
                "answer": answer.decode("latin-1"), "journal": journal_lines, "left": left, "ecr": ecr}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def report(run, r):
    status = r["status"]
    if status is None:
        meaning = "killed after --timeout"
    elif status < 0:
        meaning = "ended by signal %d" % -status
    else:
        meaning = EXIT_MEANINGS.get(status, "stopped by signal %d" % (status - 128) if status > 128 else "?")
    print("run %d: wall %.2f s, exit %s (%s), %s lines executed by the emulator"
          % (run, r["wall"], status, meaning, r["ecr"]["executed"]))
    ecr = r["ecr"]
    print("  emulator: %s; while dead it got %d selects, %d wake-ups, %d command frames"
          % ("died as told" if ecr["died"] else "never died (fewer frames than --die-after)",
             ecr["selects_while_dead"], ecr["wakes_while_dead"], ecr["commands_while_dead"]))
    for entry in r["journal"]:
        print("  executed: " + entry)
    if r["answer_changed"]:
        print("  answer file:")
        for line in r["answer"].splitlines():
            print("    " + line)
    else:
        print("  answer file: not written (the command file is as it was)")
    print("  batch journal left: %s" % (", ".join(r["left"]) or "none"))
    for name in ("stderr", "stdout"):
        text = r[name].strip()
        if text:
            print("  %s:" % name)
            for line in text.splitlines():
                print("    " + line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"),
                        help="folder of the Linux driver tillwire (default dist/linux)")
    parser.add_argument("--emulator-dist", default=os.path.join(ROOT, "dist", "linux"),
                        help="folder of ecr-emulator (default dist/linux)")
    parser.add_argument("--lines", type=int, default=6, help="sale lines in the command file (default 6)")
    parser.add_argument("--die-after", type=int, default=3,
                        help="the command frame after which the register dies (default 3)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=3600,
                        help="seconds after which a driver still running is killed (default 3600)")
    args = parser.parse_args()
    args.dist = os.path.abspath(args.dist)
    args.emulator_dist = os.path.abspath(args.emulator_dist)

    lines = b"".join(b"S,1,______ _ __;%d;1.00;1\r\n" % (n + 1) for n in range(args.lines))
    print("%d command lines at 9600 bit/s, register dead after frame %d, built-in Retry/RetryCmd; "
          "driver %s, emulator %s, %d run(s)"
          % (args.lines, args.die_after, args.dist, args.emulator_dist, args.runs))
    sys.stdout.flush()
    walls = []
    for run in range(args.runs):
        r = run_once(args, lines)
        walls.append(r["wall"])
        report(run + 1, r)
    if len(walls) > 1:
        print("median wall %.1f s (min %.1f, max %.1f)" % (sorted(walls)[len(walls) // 2], min(walls), max(walls)))


if __name__ == "__main__":
    main()
