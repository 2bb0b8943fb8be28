"""TillwireWatch.exe under wine64 serves its HTTP way in: a batch posted to
127.0.0.1 is printed once on the Linux emulator and answered with its Ok
lines; the same request again gets the stored result and prints nothing."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import (DIST_DIR, WINE_RUN, DriverFolder, VirtualDisplay, kill_quietly, on_wine,  # noqa: E402
                     wait_for, wine_env, wine_stop)
from test_http_batches import bodies_of, call, free_port, sale, text_of  # noqa: E402

LINES = sale("wine", 3)
# Every line executed once, in order, from the emulator's first status 417.
ANSWER = "".join(line.replace("_ __", "%d Ok" % (417 + n)) + "\r\n" for n, line in enumerate(LINES))


@unittest.skipUnless(on_wine(), "TillwireWatch.exe runs under wine64")
class HttpUnderWine(unittest.TestCase):

    def setUp(self):
        self.display = VirtualDisplay().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        # The watcher and Wine's desktop end with the test, before the display goes.
        self.addCleanup(wine_stop)

    def answers(self, port):
        try:
            return call(port, "GET", "/v1/status", timeout=10).status == 200
        except OSError:
            return False

    def test_a_posted_batch_is_printed_once_and_answered(self):
        with Emulator(status=417) as ecr:
            folder = DriverFolder()
            self.addCleanup(folder.__exit__, None, None, None)
            configure_driver(folder, ecr)
            # The Windows program may say nothing on stderr: the test picks the port.
            port = free_port()
            with open(os.path.join(folder.program_dir, "Tillwire.ini"), "ab") as f:
                f.write(b"[Watch]\r\nSettleMs=300\r\n[Http]\r\nListen=127.0.0.1:%d\r\n" % port)
            shutil.copy(os.path.join(DIST_DIR, "TillwireWatch.exe"), folder.program_dir)
            watcher = subprocess.Popen([WINE_RUN, os.path.join(folder.program_dir, "TillwireWatch.exe")],
                                       cwd=folder.work_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=wine_env(**self.display.env()))
            self.addCleanup(kill_quietly, watcher)
            wait_for(lambda: self.answers(port) or watcher.poll() is not None, "the service to answer", timeout=120)
            self.assertIsNone(watcher.poll(), "the watcher ended at once")

            headers = {"Idempotency-Key": '"wine-1"', "Content-Type": "text/plain"}
            answer = call(port, "POST", "/v1/batches?wait=60", body=text_of(LINES), headers=headers)
            self.assertEqual(answer.status, 200, answer)
            batch = answer.json()
            self.assertEqual((batch["key"], batch["state"]), ("wine-1", "done"))
            self.assertEqual([line["outcome"] for line in batch["lines"]], ["Ok"] * len(LINES))
            self.assertEqual(batch["answer"], ANSWER)
            self.assertEqual([body for _, body, _, _ in ecr.journal()], bodies_of(LINES), "each line once, in order")

            again = call(port, "POST", "/v1/batches", body=text_of(LINES, "\n"), headers=headers)
            self.assertEqual((again.status, again.json()), (200, batch), "the stored result")
            status = json.loads(call(port, "GET", "/v1/status").body)
            self.assertEqual(status["queue"], 0)
            self.assertEqual(len(ecr.journal()), len(LINES), "nothing printed again")

            # The end of the session stops the watcher.
            subprocess.run([WINE_RUN, "wineboot", "--end-session"], env=wine_env(**self.display.env()),
                           capture_output=True, timeout=120)
            watcher.wait(timeout=60)


if __name__ == "__main__":
    unittest.main()
