"""A register busy printing answers every select late, and keeps answering
after the driver has closed the port. The run after it, the watcher's next
file and a run after a killed one must read those answers away before they
believe a status value: the answers show the status of before their own
commands, and taking one for the answer after a command would send the command
again (a second receipt) and answer the line "Er".

Real processes against the emulator's --late, from a prompt register to one
that answers later than the driver's 500 ms floor for owed answers. Every line
is executed exactly once, every answer carries "Ok" and the status value read
before its own command, and a line that cannot be settled stays in doubt
(exit 6, no answer written) instead of being answered "Er"."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DIST_DIR, DriverFolder, kill_quietly, on_wine, wait_for  # noqa: E402

# Prompt; a few hundred ms; beyond the 500 ms floor; long receipts.
DELAYS = (0, 150, 700, 2000)
# Each wait for the ECR lasts 55 ms: 60 of them outlast the latest register.
COMMUNICATION = {"Retry": 60, "RetryCmd": 3}


def batch(name, count):
    return b"".join(b"F,1,_ __;%s-%d\r\n" % (name.encode(), n) for n in range(1, count + 1))


def answers_of(text):
    """{body: answer line} of an answer file."""
    return {line.split(b";", 1)[1].decode(): line for line in text.split(b"\r\n") if line}


def assert_printed_once(test, ecr, answers):
    """answers: {body: answer line}. Each body executed once and answered Ok
    with the status value the ECR had before executing it."""
    executed = {}
    for _, body, before, _after in ecr.journal():
        test.assertNotIn(body.split(";", 1)[1], executed, "%s executed twice: %r" % (body, ecr.journal()))
        executed[body.split(";", 1)[1]] = before
    test.assertEqual(sorted(executed), sorted(answers), ecr.journal())
    for body, line in answers.items():
        test.assertEqual(line, b"F,1,%d Ok;%s" % (executed[body], body.encode()), body)


class LateRegisterBetweenRuns(unittest.TestCase):
    @unittest.skipIf(on_wine(), "Linux driver; the exchange is the same code")
    def test_back_to_back_runs(self):
        for late in DELAYS:
            with self.subTest(late=late), Emulator(status=417, extra=["--late", str(late)]) as ecr, \
                    DriverFolder() as folder:
                configure_driver(folder, ecr, communication=COMMUNICATION)
                files = {"a.inp": batch("A", 1), "b.inp": batch("B", 2), "c.inp": batch("C", 1)}
                answers = {}
                for name, data in files.items():
                    folder.write_work_file(name, data)
                    result = folder.run(name, timeout=300)
                    self.assertEqual(result.returncode, 0, result)
                    answers.update(answers_of(folder.read_work_file(name)))
                assert_printed_once(self, ecr, answers)

    @unittest.skipIf(on_wine(), "Linux driver; the exchange is the same code")
    def test_run_after_a_killed_one(self):
        # Killed right after the ECR executed its first line, while answers to
        # its poll are still queued; another batch runs at once and settles
        # that line; the killed batch, run again, is answered from its journal.
        for late in DELAYS:
            with self.subTest(late=late), Emulator(status=417, extra=["--late", str(late)]) as ecr, \
                    DriverFolder() as folder:
                configure_driver(folder, ecr, communication=COMMUNICATION)
                folder.write_work_file("k.inp", batch("K", 2))
                folder.write_work_file("m.inp", batch("M", 1))
                driver = folder.start("k.inp")
                try:
                    wait_for(lambda: len(ecr.journal()) >= 1 or driver.poll() is not None, "line 1 executed")
                    driver.kill()
                    driver.wait(timeout=60)
                finally:
                    kill_quietly(driver)
                    driver.stdout.close()
                    driver.stderr.close()
                answers = {}
                for name in ("m.inp", "k.inp"):
                    result = folder.run(name, timeout=300)
                    self.assertEqual(result.returncode, 0, result)
                    answers.update(answers_of(folder.read_work_file(name)))
                assert_printed_once(self, ecr, answers)

    @unittest.skipIf(on_wine(), "Linux driver; the exchange is the same code")
    def test_line_that_cannot_be_settled_stays_in_doubt(self):
        # The register executes line 1 and dies with its answers still queued:
        # no status after the command can be read. The line is in doubt, never
        # "Er"; switched on again, the same command file finishes the batch.
        for late in (150, 700):
            with self.subTest(late=late), \
                    Emulator(status=417, die_after=1, extra=["--late", str(late)]) as ecr, \
                    DriverFolder() as folder:
                configure_driver(folder, ecr, communication={"Retry": 20, "RetryCmd": 2})
                folder.write_work_file("d.inp", batch("D", 2))
                result = folder.run("d.inp", timeout=300)
                self.assertEqual(result.returncode, 6, result)
                self.assertIn(b"line 1 was sent but the ECR did not confirm it", result.stderr)
                self.assertEqual(folder.read_work_file("d.inp"), batch("D", 2), "no answer written")
                ecr.revive()
                self.assertTrue(ecr.wait_for_log("switched on again"))
                result = folder.run("d.inp", timeout=300)
                self.assertEqual(result.returncode, 0, result)
                assert_printed_once(self, ecr, answers_of(folder.read_work_file("d.inp")))


class LateRegisterWatcher(unittest.TestCase):
    """Three files dropped together: the watcher prints them one after another,
    each a batch of its own that opens the port afresh."""

    @unittest.skipIf(on_wine(), "the Linux watcher")
    def test_three_files_dropped_together(self):
        for late in DELAYS:
            with self.subTest(late=late), Emulator(status=417, extra=["--late", str(late)]) as ecr:
                root = tempfile.mkdtemp(prefix="tillwire-late-watch-")
                watcher = None
                try:
                    program = os.path.join(root, "tillwire-watch")
                    shutil.copy(os.path.join(DIST_DIR, "tillwire-watch"), program)
                    with open(os.path.join(root, "Tillwire.ini"), "w", newline="") as f:
                        f.write("[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=60\r\nRetryCmd=3\r\n"
                                "[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=200\r\nRescanSeconds=1\r\n" % ecr.port)
                    inbox = os.path.join(root, "Inbox")
                    os.makedirs(inbox)
                    names = ("x.inp", "y.inp", "z.inp")
                    for n, name in enumerate(names):
                        with open(os.path.join(inbox, "." + name), "wb") as f:
                            f.write(batch(name[0].upper(), 1 + n % 2))
                    for name in names:
                        os.rename(os.path.join(inbox, "." + name), os.path.join(inbox, name))
                    with open(os.path.join(root, "watch.log"), "wb") as log:
                        watcher = subprocess.Popen([program], cwd=root, stdout=subprocess.DEVNULL, stderr=log)
                    answer_dir = os.path.join(inbox, "Answers")
                    wait_for(lambda: all(os.path.exists(os.path.join(answer_dir, n)) for n in names)
                             or watcher.poll() is not None, "three answers", timeout=300)
                    answers = {}
                    for name in names:
                        with open(os.path.join(answer_dir, name), "rb") as f:
                            text = f.read()
                        answers.update(answers_of(text))
                    assert_printed_once(self, ecr, answers)
                finally:
                    if watcher is not None:
                        if watcher.poll() is None:
                            watcher.send_signal(signal.SIGTERM)
                        try:
                            watcher.wait(timeout=60)
                        finally:
                            kill_quietly(watcher)
                    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
