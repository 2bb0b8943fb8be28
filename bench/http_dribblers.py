#!/usr/bin/env python3
"""Can clients that send a byte a second keep a shop's own requests waiting?
tillwire-watch (HTTP on, MaxConnections at its default 8) serves the ECR
emulator; N connections dribble a byte a second, and each one the server
cuts off connects again at once, so that N stay open all the time. Meanwhile
a normal client makes its requests one after the other, each on a new
connection:

  GET      GET /v1/status
  POST     POST /v1/batches?wait=60 with one sale line, until its answer
           (this includes the line's time on the emulator)

The dribblers send their headers ("headers": a header line a byte at a
time), or a declared body a byte a second: "body" declares 100000 bytes,
"large" MaxBodyBytes (1 MiB) each, the most a body may set aside. Each case
lasts at least --seconds (longer than the 10 s a request may take, so that
every dribbler is cut off and comes back at least once). Reported per case:
the median and the largest latency of each kind, how many requests failed
(a status other than 200), and how many times the dribblers were cut off and
came back.

Not a test: it measures and reports.

  bench/http_dribblers.py [--dist DIR] [--requests 15] [--seconds 12] [--counts 0,8,16,32]
                          [--kinds headers,body,large] [--keep]
"""

import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from emulator import Emulator
from http_vs_files import free_port, wait_until, write_ini
from watch_vs_driver import stop

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class Dribbler(threading.Thread):
    """One connection that sends a byte a second, connecting again whenever
    the server ends it."""

    def __init__(self, port, kind, stopping):
        super().__init__(daemon=True)
        self.port, self.kind, self.stopping = port, kind, stopping
        self.reconnects = 0

    def opening(self):
        if self.kind in ("body", "large"):
            length = 100000 if self.kind == "body" else 1024 * 1024
            return (b"POST /v1/batches HTTP/1.1\r\nHost: 127.0.0.1\r\nIdempotency-Key: \"slow\"\r\n"
                    b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % length), b"F"
        return b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-Slow: y\r\n"

    def run(self):
        opening, dribble = self.opening()
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(opening)
                    n = 0
                    while not self.stopping.is_set():
                        s.sendall(dribble[n % len(dribble):n % len(dribble) + 1])
                        n += 1
                        s.settimeout(1.0)  # a byte a second, unless the server speaks or ends
                        try:
                            if s.recv(65536) == b"":
                                break
                        except socket.timeout:
                            pass
            except OSError:
                pass
            if not self.stopping.is_set():
                self.reconnects += 1


def timed(port, method, path, body=None, headers=None):
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        response.read()
        status = response.status
    finally:
        connection.close()
    return time.monotonic() - start, status


def measure(port, kind, count, requests, seconds, tag):
    stopping = threading.Event()
    dribblers = [Dribbler(port, kind, stopping) for _ in range(count)]
    for d in dribblers:
        d.start()
    time.sleep(1.5 if count else 0)  # the dribblers connected and sending (a measurement, not a test)
    gets, posts, failed = [], [], []
    try:
        start, n = time.monotonic(), 0
        while n < requests or time.monotonic() - start < seconds:
            took, status = timed(port, "GET", "/v1/status")
            gets.append(took)
            if status != 200:
                failed.append("GET %d" % status)
            body = b"F,1,_ __;%s-%d\r\n" % (tag.encode(), n)
            took, status = timed(port, "POST", "/v1/batches?wait=60", body,
                                 {"Idempotency-Key": "\"%s-%d\"" % (tag, n), "Content-Type": "text/plain"})
            posts.append(took)
            if status != 200:
                failed.append("POST %d after %.1f s" % (status, took))
            n += 1
    finally:
        stopping.set()
        for d in dribblers:
            d.join(timeout=10)
    return gets, posts, failed, sum(d.reconnects for d in dribblers)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist", "linux"))
    parser.add_argument("--requests", type=int, default=15)
    parser.add_argument("--counts", default="0,8,16,32")
    parser.add_argument("--kinds", default="headers,body,large")
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--keep", action="store_true", help="keep the watcher's folder and log")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tillwire-dribblers-")
    emulator = watcher = None
    try:
        # Its log goes to a file: nobody reads its standard error here.
        emulator = Emulator(os.path.join(args.dist, "ecr-emulator"), folder)
        port = free_port()
        shutil.copy(os.path.join(args.dist, "tillwire-watch"), folder)
        write_ini(folder, emulator.link, "[Http]\r\nListen=127.0.0.1:%d\r\n" % port)
        with open(os.path.join(folder, "watch.log"), "wb") as log:
            watcher = subprocess.Popen([os.path.join(folder, "tillwire-watch")], cwd=folder,
                                       stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: watcher.poll() is not None or _answers(port), "the watcher to serve HTTP")
        if watcher.poll() is not None:
            sys.exit("the watcher ended at once (status %d)" % watcher.returncode)

        print("%-8s %5s  %-22s %-22s %6s %10s" % ("dribble", "conns", "GET median / max (ms)",
                                                  "POST median / max (ms)", "failed", "reconnects"))
        for kind in args.kinds.split(","):
            for count in [int(c) for c in args.counts.split(",")]:
                gets, posts, failed, reconnects = measure(port, kind, count, args.requests, args.seconds,
                                                          "%s-%d" % (kind, count))
                print("%-8s %5d  %8.1f / %-11.1f %8.1f / %-11.1f %6d %10d" % (
                    kind, count, 1000 * statistics.median(gets), 1000 * max(gets),
                    1000 * statistics.median(posts), 1000 * max(posts), len(failed), reconnects), flush=True)
                if failed:
                    print("         failed: " + ", ".join(failed), flush=True)
    finally:
        if watcher:
            stop(watcher)
        if emulator:
            emulator.stop()
        if args.keep:
            print("the watcher's folder and log: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
