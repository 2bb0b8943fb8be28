#!/usr/bin/env python3
"""How much slower than the serial line itself is the driver?

Runs the driver on a command file of N sale lines against the ECR emulator,
which paces its answers at the line speed (10 bits a byte), and prints:

  wall / line   the driver's wall time divided by the time the emulator's
                bytes need on the line                        (target <= 1.03)
  cpu / wall    the driver's CPU time (user + system) divided by its wall
                time: how much it burns while it waits        (target <= 0.01)

The hard case is the default --burst 1: the ECR's bytes reach the driver one
by one, as cheap USB adapters hand them over. The machine's other load moves
the figures: compare medians of several runs, and a baseline build measured
in the same session (--dist).

Not a test: it measures and reports, it does not fail a build.

  bench/driver_vs_line.py [--dist DIR] [--lines 50] [--speed-code 4] [--runs 3] [--burst 1]
  bench/driver_vs_line.py --wine --dist build/win64/dist --emulator-dist build/linux/dist
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from emulator import Emulator

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def line_summary(emulator):
    """Stops the emulator: the bytes it sent, their time on the line, the
    commands it executed."""
    found = re.search(r"summary: sent (\d+) bytes \(([\d.]+) s on the line\).*?(\d+) commands executed",
                      emulator.stop())
    if not found:
        sys.exit("no summary in the emulator log " + emulator.log)
    return int(found.group(1)), float(found.group(2)), int(found.group(3))


def run_once(args, emulator_program, lines):
    folder = tempfile.mkdtemp(prefix="tillwire-bench-")
    wineserver = None
    env = dict(os.environ, WINEPREFIX=args.wineprefix)
    try:
        emulator = Emulator(emulator_program, folder, "--burst", args.burst, idle_timeout=120)
        link = emulator.link
        try:
            ini = "[Communication]\r\nPort=3\r\nBaud=%d\r\n" % args.speed_code
            if args.wine:
                program = os.path.join(folder, "Tillwire.exe")
                shutil.copy(os.path.join(args.dist, "TillwireDOS.dat"), program)
                subprocess.run([os.path.join(ROOT, "tools", "wine-run"), "reg", "add",
                                r"HKLM\Software\Wine\Ports", "/v", "COM3", "/d", link, "/f"],
                               check=True, capture_output=True, timeout=120, env=env)
                subprocess.run(["/usr/lib/wine/wineserver", "-k"], capture_output=True, timeout=60, env=env)
                subprocess.run(["/usr/lib/wine/wineserver", "-w"], capture_output=True, timeout=60, env=env)
                # A wineserver that stays up, started before the clock runs:
                # starting and stopping it is not the driver's work. Like
                # tools/wine-run it cannot see /dev/ttyS* (the console).
                wineserver = subprocess.Popen(
                    ["unshare", "-m", "--", "sh", "-c",
                     'for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; '
                     "exec /usr/lib/wine/wineserver -f -p"], env=env)
                # Not capture_output: Wine's helper processes inherit the pipes
                # and live as long as the server.
                subprocess.run([os.path.join(ROOT, "tools", "wine-run"), "cmd", "/c", "rem"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, env=env)
                command = [os.path.join(ROOT, "tools", "wine-run"), program, "cash.inp"]
            else:
                program = os.path.join(folder, "tillwire")
                shutil.copy(os.path.join(args.dist, "tillwire"), program)
                ini += "[Ports]\r\nCOM3=%s\r\n" % link
                command = [program, "cash.inp"]
            with open(os.path.join(folder, "Tillwire.ini"), "w", newline="") as f:
                f.write(ini)
            with open(os.path.join(folder, "cash.inp"), "wb") as f:
                f.write(lines)

            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.monotonic()
            driver = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                status = driver.wait(timeout=600)
            except subprocess.TimeoutExpired:
                driver.kill()
                driver.wait()
                sys.exit("the driver did not finish within 600 s")
            wall = time.monotonic() - started
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            with open(os.path.join(folder, "cash.inp"), "rb") as f:
                answered = f.read().count(b" Ok;")
        finally:
            sent, line_seconds, executed = line_summary(emulator)
            if wineserver:
                subprocess.run(["/usr/lib/wine/wineserver", "-k"], capture_output=True, timeout=60, env=env)
                try:
                    wineserver.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    wineserver.kill()
                    wineserver.wait()
        return {"wall": wall, "cpu": cpu, "line": line_seconds, "sent": sent, "executed": executed,
                "ok": answered, "status": status}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", help="program folder of the driver (default dist/linux or dist/win64)")
    parser.add_argument("--emulator-dist", help="folder of ecr-emulator (default: --dist, or dist/linux)")
    parser.add_argument("--lines", type=int, default=50)
    parser.add_argument("--speed-code", type=int, default=4, help="Baud code of Tillwire.ini (4 = 9600 bit/s)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--burst", type=int, default=1,
                        help="bytes the emulator hands over at a time: 1 (default) wakes the driver for "
                             "every byte; 8 is what a 16550A UART's receive FIFO does")
    parser.add_argument("--wine", action="store_true", help="the Windows console build under wine64")
    parser.add_argument("--wineprefix", default=os.environ.get("WINEPREFIX",
                                                                os.path.join(ROOT, "build", "wineprefix")))
    args = parser.parse_args()
    args.dist = os.path.abspath(args.dist or os.path.join(ROOT, "dist", "win64" if args.wine else "linux"))
    emulator_dist = args.emulator_dist or (os.path.join(ROOT, "dist", "linux") if args.wine else args.dist)
    emulator_program = os.path.join(os.path.abspath(emulator_dist), "ecr-emulator")

    lines = b"".join(b"S,1,______ _ __;%d;1.00;1\r\n" % (n + 1) for n in range(args.lines))
    print("%d command lines at %d bit/s, %s driver, %d runs, ECR bytes delivered %d at a time"
          % (args.lines, args.speed_code * 2400, "Windows (wine64)" if args.wine else "Linux", args.runs,
             args.burst))
    results = []
    for run in range(args.runs):
        r = run_once(args, emulator_program, lines)
        results.append(r)
        print("run %d: wall %.3f s, line %.3f s (%d bytes from the ECR), cpu %.3f s, %d/%d lines Ok, "
              "%d executed, wall/line %.3f, cpu/wall %.4f"
              % (run + 1, r["wall"], r["line"], r["sent"], r["cpu"], r["ok"], args.lines, r["executed"],
                 r["wall"] / r["line"], r["cpu"] / r["wall"]))
        if r["ok"] != args.lines:
            print("  warning: not every line succeeded; the figures are not comparable")
    best = min(results, key=lambda r: r["wall"] / r["line"])
    wall_line = sorted(r["wall"] / r["line"] for r in results)[len(results) // 2]
    cpu_wall = sorted(r["cpu"] / r["wall"] for r in results)[len(results) // 2]
    print("median wall/line %.3f (target <= 1.03), median cpu/wall %.4f (target <= 0.01); best wall/line %.3f"
          % (wall_line, cpu_wall, best["wall"] / best["line"]))
    if args.wine:
        print("note: under wine the times include starting the Windows process; the CPU time is that\n"
              "of the wine process tree, not of the wineserver")


if __name__ == "__main__":
    main()
