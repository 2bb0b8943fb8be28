"""The real driver against the ECR emulator over a pseudo-terminal: the Linux
driver, or the Windows console build under wine64 with its COM port mapped to
the emulator's terminal (TILLWIRE_PLATFORM=wine).

Most cases give the ECR a one-letter series so that its status answer fits a
Retry of 10 (ReceiveFrame reads at most Retry bytes up to the CR): waits for a
silent ECR then stay short."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

WORKED_EXAMPLE = (b"S,1,______ _ __;3;12.50;1\r\n"
                  b"P,1,______ _ __;THANK YOU\r\n"
                  b"T,1,______ _ __;;7.25\r\n")
SALE = b"S,1,______ _ __;3;12.50;1\r\n"
FAST = {"Retry": 10}


class LinkFolder:
    """A fixed --link path for the emulators of one test class: under Wine the
    COM port stays mapped to it and the wineserver need not restart."""

    @classmethod
    def setUpClass(cls):
        cls.links = tempfile.mkdtemp(prefix="tillwire-link-")
        cls.link = os.path.join(cls.links, "ecr")

    @classmethod
    def tearDownClass(cls):
        if on_wine():
            harness.wine_stop()
        os.rmdir(cls.links)

    def emulator(self, **options):
        return Emulator(link=self.link, **options)

    def run_driver(self, folder, command_file=b"", timeout=120):
        path = folder.write_work_file("cash.inp", command_file)
        result = folder.run("cash.inp", timeout=timeout)
        with open(path, "rb") as f:
            return result, f.read()

    def assert_result(self, folder, result, code):
        """Linux: exit status = result code, its message on stderr. Both
        platforms: the code and the message in the trace."""
        trace = folder.read_work_file("trace.log").decode("latin-1")
        self.assertIn("result code %d" % code, trace)
        message = harness.IN_DOUBT if code == 6 else harness.MESSAGES.get(code)
        if code:
            self.assertIn(message, trace)
        if not on_wine():
            self.assertEqual(result.returncode, code, result)
            if code:
                self.assertIn(message.encode(), result.stderr)
        return trace


class CommandRuns(LinkFolder, unittest.TestCase):

    def test_worked_example_byte_for_byte(self):
        # The ECR refuses the second command (X;THANK YOU) whenever it comes.
        with self.emulator(refuse=[2]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Retry": 25, "RetryCmd": 5},
                             answer={"WorkWithDecimals": 0, "ExitOnError": 1, "SameFile": 1})
            result, answer = self.run_driver(folder, WORKED_EXAMPLE)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,XY0042 417 Ok;3;12.50;1\r\n"
                                     b"P,1,XY0042 418 Er;THANK YOU\r\n"
                                     b"T,1,______ _ __;;7.25\r\n")
            self.assertEqual(ecr.journal(), [(1, "L;;3;12;1", 417, 418)])
            ecr.stop()
            self.assertEqual(ecr.summary["refused"], 5)

    def test_without_exit_on_error_the_run_goes_on(self):
        with self.emulator(series="S", refuse=[2]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=FAST, answer={"ExitOnError": 0})
            result, answer = self.run_driver(folder, WORKED_EXAMPLE)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,S 417 Ok;3;12.50;1\r\n"
                                     b"P,1,S 418 Er;THANK YOU\r\n"
                                     b"T,1,S 418 Ok;;7.25\r\n")
            self.assertEqual([entry[1:] for entry in ecr.journal()],
                             [("L;;3;12;1", 417, 418), ("E;7.25", 418, 419)])

    def test_lost_answer_is_not_executed_twice(self):
        # The ECR executes the command, then stays silent until the next
        # wake-up: the retry finds the status moved and does not send again.
        with self.emulator(series="S", lose_answer=[1]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=FAST)
            result, answer = self.run_driver(folder, SALE)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,S 417 Ok;3;12.50;1\r\n")
            self.assertEqual(ecr.journal(), [(1, "L;;3;12;1", 417, 418)])
            self.assertIn("answer lost", ecr.log())

    def test_corrupted_check_code_is_read_again(self):
        with self.emulator(series="S", corrupt_answer=[1]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=FAST)
            result, answer = self.run_driver(folder, SALE)
            trace = self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,S 417 Ok;3;12.50;1\r\n")
            self.assertEqual(len(ecr.journal()), 1)
            self.assertIn("check code mismatch", trace)

    def test_refused_command_is_tried_retry_cmd_times(self):
        with self.emulator(series="S", refuse=[1]) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=dict(FAST, RetryCmd=3))
            result, answer = self.run_driver(folder, SALE)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer, b"S,1,S 417 Er;3;12.50;1\r\n")
            self.assertEqual(ecr.journal(), [])
            ecr.stop()
            self.assertEqual(ecr.summary["refused"], 3)

    def test_answers_through_line_noise(self):
        # A third of the answers arrive behind random bytes (seed 1 leaves the
        # opening exchange clean: it has no retry of its own); the driver's
        # retries get every line through, and each line is executed once.
        # Retry is large enough to read a noisy answer up to its CR: a read
        # cut short leaves the rest of the answer on the line, and the driver
        # then reads each answer one select late.
        lines = b"".join(b"P,1,_ __;LINE %d\r\n" % n for n in range(6))
        with self.emulator(series="S", noise=33, seed=1) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Retry": 30, "RetryCmd": 10})
            result, answer = self.run_driver(folder, lines)
            self.assert_result(folder, result, 0)
            self.assertEqual(answer.count(b" Ok;"), 6, answer)
            self.assertEqual([entry[1] for entry in ecr.journal()], ["X;LINE %d" % n for n in range(6)])
            self.assertIn("line noise", ecr.log())

    def test_answers_cut_off_by_the_read_limit_never_print_a_line_twice(self):
        # With Retry 10 a noisy answer cannot be read up to its CR, and its
        # rest is still arriving when the driver selects again. Read then, it
        # would pass for the next answer and leave the driver one answer
        # behind the ECR, where a stale status made a retry print "LINE 3"
        # twice with this seed. The driver lets the line fall quiet first.
        lines = b"".join(b"P,1,_ __;LINE %d\r\n" % n for n in range(1, 9))
        with self.emulator(series="S", noise=33, seed=1) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"Retry": 10, "RetryCmd": 3})
            result, answer = self.run_driver(folder, lines)
            self.assert_result(folder, result, 0)
            executed = [entry[1] for entry in ecr.journal()]
            self.assertEqual(len(executed), len(set(executed)), executed)
            for line in answer.decode().splitlines():
                if " Ok;" in line:
                    self.assertIn("X;" + line.split(";", 1)[1], executed, "an Ok line the ECR never executed")


class RunFailures(LinkFolder, unittest.TestCase):

    def test_silent_ecr_leaves_the_command_file_untouched(self):
        with self.emulator(silent=True) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=FAST)
            result, answer = self.run_driver(folder, WORKED_EXAMPLE)
            self.assert_result(folder, result, 4)
            self.assertEqual(answer, WORKED_EXAMPLE)

    def test_missing_port(self):
        missing = os.path.join(self.links, "no-such-port")
        with DriverFolder() as folder:
            comm = {"Port": 7, "Retry": 10, "TraceFile": "trace.log"}
            if on_wine():
                harness.wine_map_ports({"COM7": missing})
                folder.write_ini(communication=comm)
            else:
                folder.write_ini(communication=comm, ports={"COM7": missing})
            result, answer = self.run_driver(folder, SALE)
            trace = self.assert_result(folder, result, 3)
            self.assertIn("open COM7 failed", trace)
            self.assertEqual(answer, SALE)

    @unittest.skipIf(on_wine(), "the POSIX port lock")
    def test_second_driver_on_a_busy_port(self):
        # The first driver holds the port while it waits for a silent ECR.
        with self.emulator(silent=True) as ecr, DriverFolder() as first, DriverFolder() as second:
            configure_driver(first, ecr, communication={"Retry": 60})
            configure_driver(second, ecr, communication=FAST)
            first.write_work_file("cash.inp", SALE)
            holder = first.start("cash.inp")
            try:
                self.assertTrue(ecr.wait_for_log("rx select"), "the first driver never reached the ECR")
                result, answer = self.run_driver(second, SALE)
                trace = self.assert_result(second, result, 3)
                self.assertIn("open COM3 failed", trace)
                self.assertEqual(answer, SALE)
                self.assertEqual(holder.wait(timeout=60), 4)
            finally:
                harness.kill_quietly(holder)
                holder.stdout.close()
                holder.stderr.close()

    def test_speed_no_line_can_take(self):
        # Speed code 0 gives 0 bit/s.
        with self.emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication=dict(FAST, Baud=0))
            result, answer = self.run_driver(folder, SALE)
            trace = self.assert_result(folder, result, 3)
            self.assertIn("line settings for COM3 refused", trace)
            self.assertEqual(answer, SALE)
            self.assertEqual(ecr.journal(), [])


if __name__ == "__main__":
    unittest.main()
