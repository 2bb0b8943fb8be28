#!/usr/bin/env python3
"""What does the resident watcher cost against starting the driver for every
file? 100 command files of 5 sale lines each go through both, against the
ECR emulator at 9600 bit/s:

  driver   100 runs of `tillwire FILE`, one after another, as a shop's program
           that starts the driver for every receipt would make them
  watcher  the same 100 files dropped at once into the watcher's folder,
           timed until the last answer is there

and prints wall time and CPU time per file for each (the watcher's CPU time
is that of its process, measured when it has stopped). The line itself needs
the same time in both: the difference is process starts, settling and
scanning.

Not a test: it measures and reports.

  bench/watch_vs_driver.py [--files 100] [--lines 5] [--dist DIR] [--settle-ms 1000]
"""

import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from emulator import Emulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def command_file(n, lines):
    return b"".join(b"S,1,______ _ __;%d;1.00;1\r\n" % (n * 100 + k) for k in range(lines))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_driver(args, folder, link):
    with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
        f.write("[Communication]\r\nPort=3\r\nBaud=4\r\n[Ports]\r\nCOM3=%s\r\n" % link)
    return time_driver_runs(args.dist, folder, [command_file(n, args.lines) for n in range(args.files)])


def time_driver_runs(dist, folder, batches):
    """Runs `tillwire` once per batch (each written as its own file in a
    folder that holds Tillwire.ini); wall and CPU seconds of all the runs."""
    shutil.copy(os.path.join(dist, "tillwire"), folder)
    for n, batch in enumerate(batches):
        with open(os.path.join(folder, "f%03d.inp" % n), "wb") as f:
            f.write(batch)
    cpu = children_cpu()
    started = time.monotonic()
    for n in range(len(batches)):
        result = subprocess.run([os.path.join(folder, "tillwire"), "f%03d.inp" % n], cwd=folder,
                                capture_output=True, timeout=600)
        if result.returncode != 0:
            sys.exit("driver run %d failed: %r" % (n, result))
    return time.monotonic() - started, children_cpu() - cpu


def run_watcher(args, folder, link):
    shutil.copy(os.path.join(args.dist, "tillwire-watch"), folder)
    with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
        f.write("[Communication]\r\nPort=3\r\nBaud=4\r\n[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=%d\r\n"
                % (link, args.settle_ms))
    staging = os.path.join(folder, "staging")
    os.makedirs(staging)
    for n in range(args.files):
        with open(os.path.join(staging, "f%03d.inp" % n), "wb") as f:
            f.write(command_file(n, args.lines))
    cpu = children_cpu()
    watcher = subprocess.Popen([os.path.join(folder, "tillwire-watch")], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    answers = os.path.join(folder, "Inbox", "Answers")
    while not os.path.isdir(answers):
        time.sleep(0.01)
    started = time.monotonic()
    for n in range(args.files):
        os.rename(os.path.join(staging, "f%03d.inp" % n), os.path.join(folder, "Inbox", "f%03d.inp" % n))
    done = os.path.join(folder, "Inbox", "Done")
    while len(os.listdir(done)) < args.files:
        time.sleep(0.01)
    wall = time.monotonic() - started
    stop(watcher)
    return wall, children_cpu() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--lines", type=int, default=5)
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"))
    parser.add_argument("--settle-ms", type=int, default=1000)
    args = parser.parse_args()
    print("%d files of %d sale lines at 9600 bit/s" % (args.files, args.lines))
    for name, run in (("driver", run_driver), ("watcher", run_watcher)):
        folder = tempfile.mkdtemp(prefix="tillwire-bench-")
        try:
            emulator = Emulator(os.path.join(args.dist, "ecr-emulator"), folder)
            try:
                wall, cpu = run(args, folder, emulator.link)
            finally:
                emulator.stop()
            print("%-8s wall %.3f s (%.1f ms a file), cpu %.3f s (%.2f ms a file)"
                  % (name, wall, wall * 1000 / args.files, cpu, cpu * 1000 / args.files))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
