"""The ECR emulator for end-to-end tests: an Emulator context manager around
the ecr-emulator program, a small Client that talks to it the way a driver
does, and the frame check code computed independently of the C++ code.

Standard library only. Every process started here is bounded in time and
stopped when its context ends.

    with Emulator(refuse=[2]) as ecr:
        ...  # point the driver at ecr.port (or ecr.link)
    ecr.journal()   # [(frame, body, before, after), ...]
    ecr.summary     # {'sent': bytes, 'line_seconds': s, ...} after the stop
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import tty

import harness

FILL, DC3, DC1, LF, CR, ACK = 0xFF, 0x13, 0x11, 0x0A, 0x0D, 0x06

SPEEDS = {2400: termios.B2400, 4800: termios.B4800, 9600: termios.B9600, 19200: termios.B19200}


def emulator_program():
    """The Linux emulator: it serves the Windows build under Wine too."""
    dist = os.environ.get("TILLWIRE_DIST_DIR_LINUX") or (
        harness.LINUX_DIST_DIR if harness.on_wine() else harness.DIST_DIR)
    return os.path.join(dist, "ecr-emulator")


def check_code(data):
    """CRC-16, polynomial 0x8001, MSB first, initial 0: (high, low)."""
    reg = 0
    for byte in data:
        reg ^= byte << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x8001) & 0xFFFF if reg & 0x8000 else (reg << 1) & 0xFFFF
    return reg >> 8, reg & 0xFF


def wake():
    return bytes([FILL] * 10 + [DC3] * 3 + [FILL] * 5)


def select_frame(address):
    return bytes([FILL] * 10 + [DC1, DC1]) + ("%02d" % address).encode() + bytes([FILL] * 5)


def command_frame(body, spoil=False):
    covered = body.upper() + bytes([CR])
    high, low = check_code(covered)
    if spoil:
        low ^= 0xFF
    return bytes([FILL] * 5 + [LF]) + covered + bytes([high, low] + [FILL] * 5)


class Emulator:
    """Runs ecr-emulator with a journal, a receipt and a log in a temporary
    folder. Keyword options map to its flags; `extra` passes raw flags."""

    def __init__(self, address=None, series=None, status=None, refuse=(), lose_answer=(),
                 corrupt_answer=(), silent=False, busy_ms=None, noise=None, seed=None, link=None,
                 die_after=None, idle_timeout=120, extra=()):
        self.dir = tempfile.mkdtemp(prefix="tillwire-ecr-")
        self.journal_path = os.path.join(self.dir, "journal.txt")
        self.receipt_path = os.path.join(self.dir, "receipt.txt")
        self.log_path = os.path.join(self.dir, "emulator.log")
        self.link = link
        args = ["--journal", self.journal_path, "--receipt", self.receipt_path, "--log", self.log_path,
                "--idle-timeout", str(idle_timeout)]
        for flag, value in (("--address", address), ("--series", series), ("--status", status),
                            ("--busy", busy_ms), ("--noise", noise), ("--seed", seed), ("--link", link),
                            ("--die-after", die_after)):
            if value is not None:
                args += [flag, str(value)]
        for flag, frames in (("--refuse", refuse), ("--lose-answer", lose_answer),
                             ("--corrupt-answer", corrupt_answer)):
            for frame in frames:
                args += [flag, str(frame)]
        if silent:
            args.append("--silent")
        self.args = args + list(extra)
        self.process = None
        self.port = None
        self.returncode = None
        self.summary = None

    def __enter__(self):
        self.process = subprocess.Popen([emulator_program()] + self.args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else b""
        if not line.strip():
            self.stop()
            raise RuntimeError("the emulator did not start: %r" % self.process.stderr.read())
        self.port = line.decode().strip()
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop(self, timeout=10):
        """SIGTERM, as a user stops it; returns its exit status."""
        if self.process is None or self.returncode is not None:
            return self.returncode
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.summary = parse_summary(self.log())
        return self.returncode

    def revive(self):
        """SIGUSR1: switches on again an ECR that --die-after switched off
        (wait for "switched on again" in the log before talking to it)."""
        self.process.send_signal(signal.SIGUSR1)

    def journal(self):
        """Executed commands: (frame number, body as text, before, after)."""
        entries = []
        for line in read_text(self.journal_path).splitlines():
            frame, body, change = line.split("\t")
            before, after = change.split(" -> ")
            entries.append((int(frame), body, int(before), int(after)))
        return entries

    def log(self):
        return read_text(self.log_path)

    def receipt(self):
        return read_text(self.receipt_path)

    def wait_for_log(self, text, timeout=30, count=1):
        """True once text is in the log count times (False after timeout)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.02)
        return False

    def handled(self, text):
        """A wait for the next log line with text (counted from now): how a
        test knows the emulator has dealt with a request it does not answer."""
        seen = self.log().count(text)
        return lambda: self.wait_for_log(text, count=seen + 1)


def read_text(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def parse_summary(log):
    found = re.search(r"summary: sent (\d+) bytes \(([\d.]+) s on the line\), received (\d+) bytes, "
                      r"(\d+) commands executed, (\d+) refused", log)
    if not found:
        return None
    return {"sent": int(found.group(1)), "line_seconds": float(found.group(2)),
            "received": int(found.group(3)), "executed": int(found.group(4)), "refused": int(found.group(5))}


class Client:
    """The driver's end of the line, for tests of the emulator itself."""

    def __init__(self, port, speed=9600):
        self.fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = SPEEDS[speed]
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)

    def send(self, data):
        os.write(self.fd, data)

    def purge(self):
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def read_answer(self, timeout=30):
        """One answer as it arrives: every byte up to a CR and the two check
        bytes after it (b"" when nothing came within the generous timeout)."""
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            cr = data.find(b"\r")
            if cr >= 0 and len(data) >= cr + 3:
                return data
            left = deadline - time.monotonic()
            if left <= 0:
                return data
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data += os.read(self.fd, 4096)

    def pending(self):
        """The bytes already waiting, without waiting for more."""
        data = b""
        while select.select([self.fd], [], [], 0)[0]:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                break
            data += chunk
        return data

    def ask_status(self, address=1, handled=None):
        """Select, then the raw answer. With handled (see Emulator.handled),
        a select the ECR must leave unanswered: waits until the emulator has
        handled it, then returns what arrived (b"" as expected)."""
        self.purge()
        self.send(select_frame(address))
        if handled is None:
            return self.read_answer()
        if not handled():
            raise AssertionError("the emulator did not handle the select")
        return self.pending()

    def run_command(self, body, address=1, spoil=False, handled=None):
        """Wake-up, select, status answer, ACK, command frame: the status
        answer read before the command (handled: as for ask_status)."""
        self.send(wake())
        self.purge()
        status = self.ask_status(address, handled)
        self.send(bytes([ACK]))
        self.send(command_frame(body, spoil))
        return status


def answer_body(raw):
    """The body of an answer frame after checking its layout and check code;
    None when it is not a valid frame."""
    if len(raw) < 6 or raw[-3] != CR:
        return None
    if check_code(raw[1:-2]) != (raw[-2], raw[-1]):
        return None
    return raw[1:-3]


_mapped_ports = {}


def configure_driver(folder, emulator, port_number=3, communication=None, answer=None, trace="trace.log"):
    """Writes Tillwire.ini so that COM<port_number> reaches the emulator, with
    small retry counts so that failures come quickly. Under Wine the port is
    mapped in the prefix (the wineserver restarts only when the mapping
    changes, so an emulator with a fixed --link path keeps it)."""
    name = "COM%d" % port_number
    device = emulator.link or emulator.port
    comm = {"Port": port_number, "Baud": 4, "Retry": 30, "RetryCmd": 3}
    if trace:
        comm["TraceFile"] = trace  # relative: lands in the work folder
    comm.update(communication or {})
    if harness.on_wine():
        key = (harness.WINEPREFIX, name)
        if _mapped_ports.get(key) != device:
            harness.wine_map_ports({name: device})
            _mapped_ports[key] = device
        folder.write_ini(communication=comm, answer=answer)
    else:
        folder.write_ini(communication=comm, answer=answer, ports={name: device})
