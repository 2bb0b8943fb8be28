"""Exactly once across runs: the real driver is killed or stopped at chosen
moments of a batch against the emulator, run again on the same command file,
and the emulator's journal must show every line executed exactly once, with
the answer file complete and right. The moments come from the emulator's own
log (the k-th command frame received), never from sleeps.

On Linux every case runs; under wine64 (TILLWIRE_PLATFORM=wine) the console
build resumes one interrupted batch."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import (WINE_RUN, DriverFolder, VirtualDisplay, interrupt_when, kill_quietly, on_wine,  # noqa: E402
                     wait_for, wine_env)

LINES = 8
BATCH = b"".join(b"F,1,_ __;ITEM %d\r\n" % n for n in range(1, LINES + 1))
# Every line executed once, in order, from the emulator's first status 417.
EXPECTED = b"".join(b"F,1,%d Ok;ITEM %d\r\n" % (416 + n, n) for n in range(1, LINES + 1))
BODIES = ["F;ITEM %d" % n for n in range(1, LINES + 1)]


def log_count(ecr, pattern):
    return len(re.findall(pattern, ecr.log()))


def journal_files(folder):
    return sorted(name for name in os.listdir(folder.program_dir) if name.endswith(".journal"))


class Moment:
    """A point in the run, told by the emulator's log."""

    def __init__(self, name, reached):
        self.name = name
        self.reached = reached


def command_received(k):
    return lambda ecr: log_count(ecr, r"rx command #\d+ .*executed") >= k


def answer_after_command(k):
    # The ECR has answered the poll after command k: the driver is between lines.
    def reached(ecr):
        log = ecr.log()
        marks = [m.end() for m in re.finditer(r"rx command #\d+ .*executed", log)]
        return len(marks) >= k and "answer" in log[marks[k - 1]:]
    return reached


MOMENTS = [
    Moment("before the first command", lambda ecr: log_count(ecr, r"rx ack") >= 1),
    Moment("while command 3 is in flight", command_received(3)),
    Moment("between lines 5 and 6", answer_after_command(5)),
    Moment("after the last line, before the answer is written", command_received(LINES)),
]


class ExactlyOnce(unittest.TestCase):
    def setUp(self):
        self.ecr = Emulator(status=417).__enter__()
        self.folder = DriverFolder()
        configure_driver(self.folder, self.ecr, communication={"Retry": 40, "RetryCmd": 3, "Baud": 4})

    def tearDown(self):
        self.folder.__exit__(None, None, None)
        self.ecr.__exit__(None, None, None)

    def assert_batch_done_once(self):
        executed = [body for _, body, _, _ in self.ecr.journal()]
        for body in BODIES:
            self.assertEqual(executed.count(body), 1, "%s executed %d times: %s" % (body, executed.count(body), executed))
        self.assertEqual(self.folder.read_work_file("cash.inp"), EXPECTED)
        self.assertEqual(journal_files(self.folder), [], "the journal is removed once the answer is written")

    def interrupt_and_resume(self, moment, how):
        self.folder.write_work_file("cash.inp", BATCH)
        driver = self.folder.start("cash.inp")
        err = interrupt_when(driver, lambda: moment.reached(self.ecr), moment.name, how)
        if how == signal.SIGTERM and driver.returncode == 128 + signal.SIGTERM:
            self.assertIn(b"stopped by", err)
            self.assertRegex(err, rb"(after line \d+|before the first line)")
            self.assertEqual(self.folder.read_work_file("cash.inp"), BATCH, "no answer written on a stop")
        if driver.returncode != 0:
            # The shop's program sees no answers and runs the batch again.
            second = self.folder.run("cash.inp")
            self.assertEqual(second.returncode, 0, second)
        self.assert_batch_done_once()

    @unittest.skipIf(on_wine(), "Linux signals")
    def test_kill_and_run_again(self):
        for moment in MOMENTS:
            for how in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(moment=moment.name, signal=how.name):
                    self.tearDown()
                    self.setUp()
                    self.interrupt_and_resume(moment, how)

    @unittest.skipIf(on_wine(), "Linux signals")
    def test_stop_lets_the_transaction_in_flight_finish(self):
        # SIGTERM while command 3 is in flight: its answer is still read, so
        # the stop names line 3 and the journal knows it is done.
        self.folder.write_work_file("cash.inp", BATCH)
        driver = self.folder.start("cash.inp")
        try:
            wait_for(lambda: command_received(3)(self.ecr), "command 3")
            driver.send_signal(signal.SIGTERM)
            _, err = driver.communicate(timeout=60)
        finally:
            kill_quietly(driver)
        self.assertEqual(driver.returncode, 128 + signal.SIGTERM, err)
        self.assertIn(b"after line 3", err)
        self.assertEqual(len(self.ecr.journal()), 3, "no further line is sent")
        self.assertEqual(len(journal_files(self.folder)), 1)
        self.assertEqual(self.folder.run("cash.inp").returncode, 0)
        self.assert_batch_done_once()

    @unittest.skipIf(on_wine() or shutil.which("chattr") is None, "needs chattr on Linux")
    def test_answer_that_fails_at_the_end_is_written_by_the_next_run(self):
        # The answer folder was writable when the run began and is not when
        # it ends (made immutable while the last line prints): code 2, and
        # the next run writes the answer without printing anything again.
        answers = tempfile.mkdtemp(prefix="tillwire-answers-")
        target = os.path.join(answers, "answer.out")
        configure_driver(self.folder, self.ecr, communication={"Retry": 40, "RetryCmd": 3, "Baud": 4},
                         answer={"SameFile": 0, "FilePath": target})
        self.folder.write_work_file("cash.inp", BATCH)
        driver = self.folder.start("cash.inp")
        locked = False
        try:
            wait_for(lambda: command_received(LINES - 1)(self.ecr), "command %d" % (LINES - 1))
            locked = subprocess.run(["chattr", "+i", answers], capture_output=True).returncode == 0
            _, err = driver.communicate(timeout=60)
            if not locked:
                self.skipTest("this file system has no immutable flag")
            self.assertEqual(driver.returncode, 2, err)
        finally:
            kill_quietly(driver)
            if locked:
                subprocess.run(["chattr", "-i", answers])
        self.assertFalse(os.path.exists(target))
        self.assertEqual(len(self.ecr.journal()), LINES)
        second = self.folder.run("cash.inp")
        self.assertEqual(second.returncode, 0, second)
        self.assertEqual(len(self.ecr.journal()), LINES, "nothing printed again")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), EXPECTED)
        shutil.rmtree(answers, ignore_errors=True)

    def kill_at_command(self, k):
        """Starts cash.inp and kills the driver once the ECR has received command k."""
        self.folder.write_work_file("cash.inp", BATCH)
        interrupt_when(self.folder.start("cash.inp"), lambda: command_received(k)(self.ecr), "command %d" % k)

    def test_another_batch_in_between_keeps_the_journal(self):
        # cash.inp is killed while its second line is in flight; other.inp
        # runs on the same ECR, settles that line by the status value and
        # leaves cash.inp's journal alone; cash.inp then resumes.
        self.kill_at_command(2)
        self.assertEqual(len(journal_files(self.folder)), 1)
        other = b"F,1,_ __;OTHER\r\n"
        self.folder.write_work_file("other.inp", other)
        result = self.folder.run("other.inp")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.folder.read_work_file("other.inp"), b"F,1,%d Ok;OTHER\r\n" % (417 + 2))
        self.assertEqual(len(journal_files(self.folder)), 1, "the open batch keeps its journal")
        trace = self.folder.read_work_file("trace.log").decode(errors="replace")
        # (Windows folds the letter case of the path it names the batch by.)
        self.assertRegex(trace, re.compile(r"line 2 of the batch of .*cash\.inp: status value 418 -> 419: executed",
                                           re.IGNORECASE))
        self.assertEqual(self.folder.run("cash.inp").returncode, 0)
        executed = [body for _, body, _, _ in self.ecr.journal()]
        self.assertEqual(executed, BODIES[:2] + ["F;OTHER"] + BODIES[2:])
        self.assertEqual(self.folder.read_work_file("cash.inp"),
                         b"".join(b"F,1,%d Ok;ITEM %d\r\n" % (416 + n + (n > 2), n) for n in range(1, LINES + 1)))
        self.assertEqual(journal_files(self.folder), [])

    @unittest.skipUnless(on_wine(), "Windows file names")
    def test_another_letter_case_of_the_path_is_the_same_batch(self):
        # Windows does not tell CASH.INP from cash.inp: the batch is the same.
        self.kill_at_command(3)
        self.assertEqual(self.folder.run("CASH.INP").returncode, 0)
        # Wine names the replaced file as the run spelled it; Windows keeps
        # the old spelling. Either way it is the one answer file.
        [answer] = [n for n in os.listdir(self.folder.work_dir) if n.lower() == "cash.inp"]
        if answer != "cash.inp":
            os.rename(os.path.join(self.folder.work_dir, answer), os.path.join(self.folder.work_dir, "cash.inp"))
        self.assert_batch_done_once()

    @unittest.skipUnless(on_wine(), "the Windows console build")
    def test_console_build_resumes_an_interrupted_batch(self):
        self.interrupt_and_resume(MOMENTS[1], signal.SIGKILL)

    @unittest.skipUnless(on_wine(), "the Windows console build")
    def test_console_build_stops_on_ctrl_c(self):
        # Wine hands SIGINT to a console program as Ctrl-C: the transaction in
        # flight finishes, the journal stays, and the exit code is the one of
        # a program stopped by Ctrl-C (0xC000013A, of which Linux sees 0x3A).
        self.folder.write_work_file("cash.inp", BATCH)
        driver = self.folder.start("cash.inp")
        interrupt_when(driver, lambda: command_received(2)(self.ecr), "command 2", signal.SIGINT)
        self.assertEqual(driver.returncode & 0xFF, 0x3A)
        self.assertEqual(len(self.ecr.journal()), 2, "no further line is sent")
        self.assertEqual(self.folder.read_work_file("cash.inp"), BATCH, "no answer written on a stop")
        self.assertEqual(len(journal_files(self.folder)), 1)
        self.assertEqual(self.folder.run("cash.inp").returncode, 0)
        self.assert_batch_done_once()

    @unittest.skipUnless(on_wine(), "the Windows windowed build")
    def test_windowed_build_stops_at_the_end_of_the_session(self):
        # The end of the session reaches a windowed program as window
        # messages: the run stops after the transaction in flight. A late ECR
        # keeps the run going while the session ends.
        with Emulator(status=417, extra=["--late", "300"]) as ecr, DriverFolder(windowed=True) as folder, \
                VirtualDisplay() as display:
            configure_driver(folder, ecr, communication={"Retry": 40, "RetryCmd": 3, "Baud": 4})
            folder.write_work_file("cash.inp", BATCH)
            driver = folder.start("cash.inp", env=display.env())
            try:
                wait_for(lambda: command_received(2)(ecr), "command 2")
                subprocess.run([WINE_RUN, "wineboot", "--end-session"], env=wine_env(**display.env()),
                               capture_output=True, timeout=120)
                driver.wait(timeout=60)
            finally:
                kill_quietly(driver)
                driver.stdout.close()
                driver.stderr.close()
            # The exit code races with the end of the session; the trace says
            # how the run ended.
            self.assertIn(b"the batch journal keeps the run for the next start", folder.read_work_file("trace.log"))
            self.assertLess(len(ecr.journal()), LINES, "the run stopped before its end")
            self.assertEqual(folder.read_work_file("cash.inp"), BATCH, "no answer written on a stop")
            self.assertEqual(len(journal_files(folder)), 1)


if __name__ == "__main__":
    unittest.main()
