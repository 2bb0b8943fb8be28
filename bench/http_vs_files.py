#!/usr/bin/env python3
"""What does a batch cost through the watcher's HTTP way in, against a
dropped file and a driver run? 200 small batches (1 and 2 sale lines in
turn) go three ways, each one after the other as a shop's program that waits
for every receipt's answer makes them, against the ECR emulator at 9600 bit/s:

  http     one client POSTs each batch to tillwire-watch (?wait=60) and waits
           for its 200 (one connection, kept alive)
  http-new the same with a new connection for every batch (a client that
           does not keep connections; it also shows what a small answer
           written in pieces costs on a kept connection)
  files    each batch dropped into the watcher's folder, timed until its
           answer is there (the settle time, --settle-ms, is part of it)
  driver   `tillwire FILE` started for each batch

For each: wall and CPU time per batch (the watcher's own CPU from
/proc/PID/stat over the measured span; the driver runs' from their resource
usage), the time the emulator's bytes need on the line, the overhead above
that line time, and the ratios to the line and to the HTTP way.

Not a test: it measures and reports.

  bench/http_vs_files.py [--batches 200] [--dist DIR] [--settle-ms 1000]
"""

import argparse
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from driver_vs_line import line_summary
from emulator import Emulator
from watch_vs_driver import command_file, stop, time_driver_runs

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
TICKS = os.sysconf("SC_CLK_TCK")


def lines_of(n):
    return 1 + n % 2


def process_cpu(pid):
    """User + system time of a running process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_until(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.002)


def write_ini(folder, link, extra=""):
    with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
        f.write("[Communication]\r\nPort=3\r\nBaud=4\r\n[Ports]\r\nCOM3=%s\r\n%s" % (link, extra))


def start_watcher(args, folder, link, http_port):
    shutil.copy(os.path.join(args.dist, "tillwire-watch"), folder)
    write_ini(folder, link, "[Watch]\r\nSettleMs=%d\r\n[Http]\r\nListen=%s\r\n"
              % (args.settle_ms, "127.0.0.1:%d" % http_port if http_port else ""))
    watcher = subprocess.Popen([os.path.join(folder, "tillwire-watch")], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.isdir(os.path.join(folder, "Inbox", "Answers")) or watcher.poll() is not None,
               "the watcher to start")
    if watcher.poll() is not None:
        sys.exit("the watcher ended at once (status %d)" % watcher.returncode)
    return watcher


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_http(args, folder, link, keep_alive=True):
    port = free_port()
    watcher = start_watcher(args, folder, link, port)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

        def post(n):
            if not keep_alive:
                connection.close()  # the next request connects anew
            connection.request("POST", "/v1/batches?wait=60", body=command_file(n, lines_of(n)),
                               headers={"Idempotency-Key": "bench-%d" % n, "Content-Type": "text/plain"})
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                sys.exit("batch %d: %d %s" % (n, response.status, body[:300]))

        # The service answers once it is bound; the first request may come
        # before that.
        wait_until(lambda: answers(port), "the HTTP service")
        cpu = process_cpu(watcher.pid)
        started = time.monotonic()
        for n in range(args.batches):
            post(n)
        wall = time.monotonic() - started
        cpu = process_cpu(watcher.pid) - cpu
        connection.close()
    finally:
        stop(watcher)
    return wall, cpu


def answers(port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", "/v1/status")
        ok = connection.getresponse().status == 200
        connection.close()
        return ok
    except OSError:
        return False


def run_files(args, folder, link):
    watcher = start_watcher(args, folder, link, None)
    try:
        inbox = os.path.join(folder, "Inbox")
        staging = os.path.join(folder, "staging")
        os.makedirs(staging)
        for n in range(args.batches):
            with open(os.path.join(staging, "b%03d.inp" % n), "wb") as f:
                f.write(command_file(n, lines_of(n)))
        cpu = process_cpu(watcher.pid)
        started = time.monotonic()
        for n in range(args.batches):
            name = "b%03d.inp" % n
            os.rename(os.path.join(staging, name), os.path.join(inbox, name))
            answer = os.path.join(inbox, "Answers", name)
            wait_until(lambda: os.path.exists(answer), "the answer to " + name)
        wall = time.monotonic() - started
        cpu = process_cpu(watcher.pid) - cpu
    finally:
        stop(watcher)
    return wall, cpu


def run_driver(args, folder, link):
    write_ini(folder, link)
    return time_driver_runs(args.dist, folder, [command_file(n, lines_of(n)) for n in range(args.batches)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=200)
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"))
    parser.add_argument("--settle-ms", type=int, default=1000)
    args = parser.parse_args()
    lines = sum(lines_of(n) for n in range(args.batches))
    print("%d batches (%d sale lines) at 9600 bit/s, one after the other; SettleMs=%d"
          % (args.batches, lines, args.settle_ms))
    results = {}
    ways = (("http", run_http), ("http-new", lambda *a: run_http(*a, keep_alive=False)), ("files", run_files),
            ("driver", run_driver))
    for name, run in ways:
        folder = tempfile.mkdtemp(prefix="tillwire-bench-")
        try:
            emulator = Emulator(os.path.join(args.dist, "ecr-emulator"), folder)
            try:
                wall, cpu = run(args, folder, emulator.link)
            finally:
                _, line, executed = line_summary(emulator)
            if executed != lines:
                sys.exit("%s: the emulator executed %d commands, not %d" % (name, executed, lines))
            results[name] = (wall, cpu, line)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    per = 1000.0 / args.batches
    http_wall = results["http"][0]
    print("%-8s %12s %12s %12s %14s %11s %11s" % ("way", "wall ms/b", "cpu ms/b", "line ms/b", "overhead ms/b",
                                                  "wall/line", "wall/http"))
    for name, (wall, cpu, line) in results.items():
        print("%-8s %12.1f %12.2f %12.1f %14.1f %11.2f %11.2f"
              % (name, wall * per, cpu * per, line * per, (wall - line) * per, wall / line, wall / http_wall))


if __name__ == "__main__":
    main()
