"""A register that stops answering in the middle of a batch, right after it
printed line 2 (the emulator's --die-after 2): the driver and the watcher say
so in words while the link still retries, once, and once more when the
register answers again. What the link does is unchanged: the driver still
ends with exit status 6 when the register never comes back, and a register
that comes back in time finishes the batch with every line printed once.

Linux only: the Windows driver builds write these words to their trace alone."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import IN_DOUBT, DriverFolder, kill_quietly, on_wine, wait_for  # noqa: E402
from watch_rig import HttpClient, WatchShop, free_port, printed_as, tagged_lines  # noqa: E402

STOPPED = "the register stopped answering at line 2"
ADVICE = "switch it on and check its cable"
AGAIN = "the register answers again"
# Long enough for any of these runs on a machine with both cores busy; the
# words come within seconds, the bound only keeps a broken run from hanging.
BOUND_S = 240


def batch_text(tag, count):
    return b"".join(line + b"\r\n" for line in tagged_lines(tag, count))


class StderrLines:
    """The lines a process writes on standard error, as they come."""

    def __init__(self, process):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(process.stderr,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(raw.decode(errors="replace"))

    def text(self):
        with self._lock:
            return "".join(self.lines)

    def count(self, words):
        return self.text().count(words)

    def join(self):
        self._thread.join(timeout=30)


@unittest.skipIf(on_wine(), "the Linux driver's standard error")
class DriverSaysSo(unittest.TestCase):

    def run_case(self, revive):
        """The driver on a batch of four lines with the register dying after
        line 2; revive: switched on again once the driver has said so."""
        with Emulator(status=417, die_after=2) as ecr, DriverFolder() as folder:
            # Retries small enough for a run of seconds, large enough for an
            # answer at this speed; the words do not depend on them.
            configure_driver(folder, ecr, communication={"Retry": 20, "RetryCmd": 2})
            command = batch_text("d", 4)
            folder.write_work_file("cash.inp", command)
            driver = folder.start("cash.inp")
            self.addCleanup(kill_quietly, driver)
            stderr = StderrLines(driver)
            wait_for(lambda: len(ecr.journal()) >= 2 or driver.poll() is not None, "line 2 printed", BOUND_S)
            wait_for(lambda: STOPPED in stderr.text() or driver.poll() is not None, "the words", BOUND_S)
            self.assertIsNone(driver.poll(), "said while the link still retries, not at the end:\n" + stderr.text())
            self.assertIn(ADVICE, stderr.text())
            if revive:
                ecr.revive()
            driver.wait(timeout=BOUND_S)
            stderr.join()
            driver.stdout.close()
            driver.stderr.close()
            said = stderr.text()
            self.assertEqual(said.count(STOPPED), 1, said)
            self.assertTrue(all(line.startswith("tillwire: ") for line in said.splitlines()), said)
            self.journals = [n for n in os.listdir(folder.program_dir) if n.endswith(".journal")]
            return driver.returncode, said, ecr.journal(), folder.read_work_file("cash.inp")

    def test_never_back_ends_as_before_with_the_line_in_doubt(self):
        code, said, journal, answer = self.run_case(revive=False)
        self.assertEqual(code, 6, said)
        self.assertIn("line 2 " + IN_DOUBT, said)
        self.assertNotIn(AGAIN, said)
        self.assertEqual([entry[1] for entry in journal], [printed_as(line) for line in tagged_lines("d", 2)])
        self.assertEqual(answer, batch_text("d", 4), "no answer file over the command file")
        self.assertEqual(len(self.journals), 1, "the batch's journal is kept for the next run")

    def test_back_in_time_finishes_the_batch_once(self):
        code, said, journal, answer = self.run_case(revive=True)
        self.assertEqual(code, 0, said)
        self.assertEqual(said.count(AGAIN), 1, said)
        self.assertLess(said.index(STOPPED), said.index(AGAIN))
        self.assertEqual([entry[1] for entry in journal], [printed_as(line) for line in tagged_lines("d", 4)])
        self.assertEqual(answer.count(b"Ok"), 4, answer)
        self.assertEqual(self.journals, [], "the batch's journal closed")


@unittest.skipIf(on_wine(), "the Linux watcher")
class WatcherSaysSo(unittest.TestCase):

    def setUp(self):
        self.ecr = Emulator(status=417, die_after=2).__enter__()
        self.addCleanup(self.ecr.__exit__, None, None, None)
        self.shop = WatchShop(self.ecr.port, http_port=free_port())
        self.addCleanup(self.shop.close)
        self.shop.start()
        self.client = HttpClient(self.shop.http_port)

    def status(self):
        code, body = self.client.call("GET", "/v1/status")
        self.assertEqual(code, 200, body)
        return body

    def test_the_state_the_log_and_the_status_follow_the_register(self):
        code, posted = self.client.post("silent-1", batch_text("w", 4))
        self.assertIn(code, (200, 202), posted)
        wait_for(lambda: len(self.ecr.journal()) >= 2, "line 2 printed", BOUND_S)
        wait_for(lambda: STOPPED in self.shop.log(), "the watcher's words", BOUND_S)

        # While the link still asks the register: the status says why the
        # batch waits, where and since when, and the batch is not finished.
        status = self.status()
        self.assertFalse(status["register"]["ready"], status)
        self.assertIn(STOPPED, status["register"]["text"])
        waiting = [b for b in status["batches"] if b.get("key") == "silent-1"]
        self.assertEqual(len(waiting), 1, status)
        self.assertEqual(waiting[0]["state"], "waiting", waiting)
        self.assertEqual(waiting[0]["waiting"]["reason"], "no-answer")
        self.assertEqual(waiting[0]["waiting"]["line"], 2)
        self.assertRegex(waiting[0]["waiting"]["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIn("Switch it on and check its cable", waiting[0]["waiting"]["text"])
        asked = self.ecr.handled("rx select")
        self.assertTrue(asked(), "the link still selects")
        self.assertEqual(len(self.ecr.journal()), 2)

        self.ecr.revive()
        wait_for(lambda: AGAIN in self.shop.log(), "the register answers again, said", BOUND_S)
        wait_for(lambda: self.client.batch("silent-1")[1]["state"] == "done", "the batch done", BOUND_S)
        log = self.shop.log()
        self.assertEqual(log.count(STOPPED), 1, log)
        self.assertEqual(log.count(AGAIN), 1, log)
        self.assertEqual([entry[1] for entry in self.ecr.journal()],
                         [printed_as(line) for line in tagged_lines("w", 4)], "every line once")
        wait_for(lambda: self.status()["register"]["ready"], "the register ready on the status", BOUND_S)
        self.assertTrue(re.search(r"tillwire-watch: .*silent-1.* waits: " + re.escape(STOPPED), log), log)


if __name__ == "__main__":
    unittest.main()
