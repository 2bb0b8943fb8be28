"""The link at its limits, the real driver against the ECR emulator: a line
speed outside the usual table, a command frame that needs many seconds on a
slow line, a till that stops taking bytes, and a till that vanishes in the
middle of a run (its cable pulled). Runs the Linux driver, or the Windows
console build under wine64."""

import os
import select
import sys
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import CR, LF, check_code, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402
from test_driver_ecr import LinkFolder, SALE  # noqa: E402


class StallingTill:
    """A till on a pseudo-terminal that answers every select of address 1
    with a status frame, and stops reading for good once a command frame
    starts: what the driver sends then piles up until the terminal takes no
    more, as behind a wedged adapter."""

    SELECT = bytes([0x11, 0x11]) + b"01" + bytes([0xFF])
    COMMAND_START = bytes([0xFF, LF])

    def __init__(self, link):
        self.link = link
        self.port = None
        self.stalled = threading.Event()
        self._stop = threading.Event()

    def __enter__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no echo of our answers before the driver sets the line
        self.port = os.ttyname(self.slave)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.port, self.link)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.thread.join(timeout=10)
        os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)

    def _serve(self):
        body = b"S;417;0"
        high, low = check_code(body + bytes([CR]))
        answer = bytes([LF]) + body + bytes([CR, high, low])
        pending = b""
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            pending += os.read(self.master, 4096)
            if self.COMMAND_START in pending:
                self.stalled.set()
                return
            while self.SELECT in pending:
                pending = pending[pending.index(self.SELECT) + len(self.SELECT):]
                os.write(self.master, answer)


def sale_lines(count):
    return b"".join(b"S,1,______ _ __;%d;1.00;1\r\n" % (n + 1) for n in range(count))


class LineSpeeds(LinkFolder, unittest.TestCase):

    def test_speed_outside_the_table(self):
        # Speed code 3 is 7200 bit/s; the emulator paces its answers at the
        # speed it finds on the line, so its log shows what the driver set.
        with self.emulator(series="S") as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Baud": 3, "Retry": 10})
            result, answer = self.run_driver(folder, SALE)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,S 417 Ok;3;12.50;1\r\n")
            if not on_wine():
                # Wine sets a speed outside the termios table on a real UART
                # by a custom divisor, which a pty cannot take.
                self.assertIn("line speed 7200 bit/s", ecr.log())

    def test_long_command_frame_on_a_slow_line(self):
        # 3,000 bytes of data need 12.6 s at 2400 bit/s: the send is given
        # that time and more, and the frame arrives whole.
        data = bytes(b"ABCDEFGHIJ"[n % 10] for n in range(3000))
        line = b"P,1,______ _ __;" + data + b"\r\n"
        with self.emulator(series="S") as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Baud": 1, "Retry": 10})
            result, answer = self.run_driver(folder, line)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"P,1,S 417 Ok;" + data + b"\r\n")
            self.assertEqual(ecr.journal(), [(1, "X;" + data.decode(), 417, 418)])


class StalledOutput(LinkFolder, unittest.TestCase):

    def test_send_that_cannot_drain_breaks_off_in_bounded_time(self):
        # 30,000 bytes at 115,200 bit/s need 2.6 s on the line; the send is
        # given that and its margin, then breaks off, and the line fails.
        data = b"D" * 30000
        line = b"P,1,______ _ __;" + data + b"\r\n"
        with StallingTill(self.link) as till, DriverFolder() as folder:
            configure_driver(folder, till, communication={"Baud": 48, "Retry": 12, "RetryCmd": 1})
            started = time.monotonic()
            result, answer = self.run_driver(folder, line, timeout=300)
            elapsed = time.monotonic() - started
            # Part of the frame may have reached the till, which then says
            # nothing: the line stays in doubt for the next run to settle.
            trace = self.assert_result(folder, result, 6)
            self.assertTrue(till.stalled.is_set(), "the command frame never started")
            self.assertIn("send broke off", trace)
            self.assertEqual(answer, line, "no answer written while a line is in doubt")
            self.assertLess(elapsed, 120, "the send was not bounded")


class LostPort(LinkFolder, unittest.TestCase):

    def test_till_vanishing_mid_run_stops_at_once_with_the_line_in_doubt(self):
        # With Retry 20 a hung-up line used to cost minutes of retries. The
        # ECR vanishes on receiving the third command frame: lines 1 and 2
        # are done exactly once, line 3 may have reached it, and the run
        # stops there without an answer, leaving line 3 to the next run.
        with self.emulator(series="S", extra=["--vanish-on", "3"]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Retry": 20, "RetryCmd": 5})
            started = time.monotonic()
            result, answer = self.run_driver(folder, sale_lines(6), timeout=120)
            elapsed = time.monotonic() - started
            trace = self.assert_result(folder, result, 6)
            self.assertIn(b"line 3 was sent", result.stderr if not on_wine() else trace.encode())
            self.assertIn("vanishing", ecr.log())
            self.assertEqual([entry[1:] for entry in ecr.journal()],
                             [("L;;1;1;1", 417, 418), ("L;;2;1;1", 418, 419)])
            self.assertEqual(answer, sale_lines(6), "no answer written while a line is in doubt")
            self.assertIn("port lost", trace)
            self.assertLess(elapsed, 20, "the lost port was not noticed at once")


if __name__ == "__main__":
    unittest.main()
