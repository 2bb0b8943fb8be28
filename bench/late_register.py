#!/usr/bin/env python3
"""How long does a line take on a register that answers every select late?

Runs the Linux driver on a command file of N sale lines (default 20) against
the ECR emulator answering every select --late MS after it came in (default
1500 ms, a register busy printing), and against a prompt one, for each build
given with --dist (a baseline first, then this build: both in one session, so
that the machine's load is the same). Tillwire.ini sets only the port and the
speed: the driver's own Retry and RetryCmd decide. Each measurement first runs
a batch of one line on the same register, as the day's first batch, then
times the batch of N lines. It reports:

  s/line     the timed batch's wall time divided by its lines
  x delay    seconds a line divided by the register's delay: a line needs at
             least two answers (the status before its command, the one after)
  first run  the one-line batch's wall time (a device no run has recorded
             may cost a wait for a quiet line)
  executed   what the emulator's journal shows: every line once is N

Not a test: it measures and reports, it does not fail a build.

  bench/late_register.py --dist /tmp/landed/build/linux/dist --dist build/linux/dist \\
      [--emulator-dist DIR] [--lines 20] [--late 1500] [--runs 3]
"""

import argparse
import collections
import os
import shutil
import sys
import tempfile

from emulator import Emulator
from watch_vs_driver import command_file, time_driver_runs

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def executions(journal):
    """Executions of the timed batch's lines (every journal line but those of
    the first line executed, the one-line batch's), and how many lines were
    executed more than once."""
    with open(journal, encoding="latin-1") as f:
        bodies = [line.split("\t")[1] for line in f if line.strip()]
    counts = collections.Counter(body for body in bodies if body != bodies[0])
    return sum(counts.values()), sum(1 for n in counts.values() if n > 1)


def measure(dist, emulator_program, lines, late_ms):
    """One timed batch of `lines` lines after a one-line batch, on a fresh
    register and a lock folder of its own (no record of an earlier device)."""
    folder = tempfile.mkdtemp(prefix="tillwire-bench-late-")
    lock_dir = os.path.join(folder, "locks")
    os.mkdir(lock_dir)
    os.environ["TILLWIRE_LOCK_DIR"] = lock_dir
    journal = os.path.join(folder, "emulator-journal.txt")
    options = ["--journal", journal] + (["--late", late_ms] if late_ms else [])
    emulator = Emulator(emulator_program, folder, *options, idle_timeout=900)
    try:
        with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
            f.write("[Communication]\r\nPort=3\r\nBaud=4\r\n[Ports]\r\nCOM3=%s\r\n" % emulator.link)
        first, _ = time_driver_runs(dist, folder, [command_file(0, 1)])
        wall, cpu = time_driver_runs(dist, folder, [command_file(1, lines)])
        executed, twice = executions(journal)
        return {"first": first, "wall": wall, "cpu": cpu, "executed": executed, "twice": twice}
    finally:
        emulator.stop()
        shutil.rmtree(folder, ignore_errors=True)


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", action="append",
                        help="folder of a Linux driver build; give it again for each build to compare "
                             "(default dist/linux)")
    parser.add_argument("--emulator-dist", default=os.path.join(ROOT, "dist", "linux"),
                        help="folder of an ecr-emulator that knows --late (default dist/linux)")
    parser.add_argument("--lines", type=int, default=20)
    parser.add_argument("--late", type=int, default=1500,
                        help="the late register's delay in ms (default 1500; 0: measure the prompt one only)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    dists = [os.path.abspath(d) for d in (args.dist or [os.path.join(ROOT, "dist", "linux")])]
    emulator_program = os.path.join(os.path.abspath(args.emulator_dist), "ecr-emulator")

    print("%d sale lines at 9600 bit/s, built-in Retry/RetryCmd, %d run(s) of each; emulator %s"
          % (args.lines, args.runs, emulator_program))
    summary = []
    for late_ms in dict.fromkeys((args.late, 0)):  # --late 0: the prompt register alone
        register = "answers %d ms late" % late_ms if late_ms else "prompt"
        for dist in dists:
            results = []
            for run in range(args.runs):
                r = measure(dist, emulator_program, args.lines, late_ms)
                results.append(r)
                per_line = r["wall"] / args.lines
                print("%s, %s, run %d: %.2f s a line%s, first run %.2f s, cpu %.3f s, executed %d of %d%s"
                      % (register, dist, run + 1, per_line,
                         " (%.2fx the delay)" % (per_line / (late_ms / 1000)) if late_ms else "",
                         r["first"], r["cpu"], r["executed"], args.lines,
                         ", %d line(s) more than once" % r["twice"] if r["twice"] else ""))
                sys.stdout.flush()
            per_line = median([r["wall"] / args.lines for r in results])
            summary.append((register, dist, per_line, late_ms, median([r["first"] for r in results])))
    print("\nmedians:")
    for register, dist, per_line, late_ms, first in summary:
        print("  %-22s %-50s %.3f s a line%s, first run %.2f s"
              % (register, dist, per_line, " = %.2fx the delay" % (per_line / (late_ms / 1000)) if late_ms else "",
                 first))


if __name__ == "__main__":
    main()
