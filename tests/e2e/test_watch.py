"""The resident watcher on Linux: the real tillwire-watch process against the
emulator, files dropped as a shop's program drops them, and interruptions
timed by the emulator's journal. Every line must be executed exactly once,
every command file answered and moved, none lost."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DIST_DIR, kill_quietly, on_wine, wait_for  # noqa: E402


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def batch(name, lines=3):
    return b"".join(b"F,1,_ __;%s-%d\r\n" % (name.encode(), n) for n in range(1, lines + 1))


class Shop:
    """A program folder with tillwire-watch and its configuration."""

    def __init__(self, device, settle_ms=300):
        self.root = tempfile.mkdtemp(prefix="tillwire-watch-")
        self.program = os.path.join(self.root, "tillwire-watch")
        shutil.copy(os.path.join(DIST_DIR, "tillwire-watch"), self.program)
        self.inbox = os.path.join(self.root, "Inbox")
        with open(os.path.join(self.root, "Tillwire.ini"), "w", newline="") as f:
            f.write("[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=30\r\nRetryCmd=3\r\n"
                    "[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=%d\r\nRescanSeconds=1\r\n" % (device, settle_ms))
        self.watchers = []

    def start(self):
        with open(os.path.join(self.root, "watch-%d.log" % len(self.watchers)), "wb") as log:
            watcher = subprocess.Popen([self.program], cwd=self.root, stdout=subprocess.DEVNULL, stderr=log)
        self.watchers.append(watcher)
        # Its readiness line comes once it holds the folder's lock and its
        # folders; a folder that exists proves neither.
        log = os.path.join(self.root, "watch-%d.log" % (len(self.watchers) - 1))
        wait_for(lambda: watcher.poll() is not None or b"tillwire-watch: watching " in read_file(log),
                 "the watcher to start")
        return watcher

    def log(self):
        text = b""
        for n in range(len(self.watchers)):
            with open(os.path.join(self.root, "watch-%d.log" % n), "rb") as f:
                text += f.read()
        return text.decode(errors="replace")

    def drop(self, name, data):
        """As a shop's program should: written under another name, then renamed in."""
        os.makedirs(self.inbox, exist_ok=True)
        temporary = os.path.join(self.inbox, "." + name + ".part")
        with open(temporary, "wb") as f:
            f.write(data)
        os.rename(temporary, os.path.join(self.inbox, name))

    def folder(self, name):
        path = os.path.join(self.inbox, name)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def answer(self, name):
        with open(os.path.join(self.inbox, "Answers", name), "rb") as f:
            return f.read()

    def answered(self, *names):
        return all(os.path.exists(os.path.join(self.inbox, "Answers", n)) and n in self.folder("Done")
                   for n in names)

    def stop(self):
        for watcher in self.watchers:
            if watcher.poll() is None:
                watcher.send_signal(signal.SIGTERM)
            try:
                watcher.wait(timeout=60)
            finally:
                kill_quietly(watcher)

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def expected_answer(name, lines, ecr):
    """The answer of a file from the emulator's journal: each line's status before it."""
    before = {body: b for _, body, b, _ in ecr.journal()}
    return b"".join(b"F,1,%d Ok;%s-%d\r\n" % (before["F;%s-%d" % (name.upper(), n)], name.encode(), n)
                    for n in range(1, lines + 1))


@unittest.skipIf(on_wine(), "the Linux watcher")
class Watching(unittest.TestCase):

    def setUp(self):
        self.ecr = Emulator(status=417).__enter__()
        self.shop = Shop(self.ecr.port)

    def tearDown(self):
        self.shop.close()
        self.ecr.__exit__(None, None, None)

    def assert_each_line_once(self, names, lines=3, more=()):
        """Every line of every file (names with lines each, and more: (name,
        lines) pairs) executed exactly once and answered right."""
        files = [(name, lines) for name in names] + list(more)
        bodies = [body for _, body, _, _ in self.ecr.journal()]
        expected = ["F;%s-%d" % (name.upper(), n) for name, count in files for n in range(1, count + 1)]
        self.assertEqual(sorted(bodies), sorted(expected), "each line exactly once")
        for name, count in files:
            self.assertEqual(self.shop.answer(name + ".inp"), expected_answer(name, count, self.ecr))
        self.assertEqual(self.shop.folder("Printing"), [])
        self.assertEqual(sorted(n for n in os.listdir(self.shop.inbox) if n.endswith(".inp")), [],
                         "nothing left in the inbox")

    def test_files_dropped_one_by_one_and_a_hundred_at_once(self):
        self.shop.start()
        for n in range(3):
            self.shop.drop("one%d.inp" % n, batch("one%d" % n))
            wait_for(lambda: self.shop.answered("one%d.inp" % n), "one%d answered" % n)
        # A hundred at once, with times one apart: printed in that order.
        now = time.time()
        names = ["many%03d" % n for n in range(100)]
        os.makedirs(os.path.join(self.shop.root, "staging"))
        for n, name in enumerate(names):
            path = os.path.join(self.shop.root, "staging", name + ".inp")
            with open(path, "wb") as f:
                f.write(batch(name, 1))
            os.utime(path, (now - 200 + n, now - 200 + n))
        for name in reversed(names):
            os.rename(os.path.join(self.shop.root, "staging", name + ".inp"), os.path.join(self.shop.inbox, name + ".inp"))
        wait_for(lambda: len(self.shop.folder("Done")) == 103, "all answered", timeout=600)
        bodies = [body for _, body, _, _ in self.ecr.journal()]
        self.assertEqual(bodies[9:], ["F;%s-1" % name.upper() for name in names], "in the order they arrived")
        self.assert_each_line_once(["one%d" % n for n in range(3)], more=[(name, 1) for name in names])

    def test_a_file_written_slowly_is_never_taken_half_written(self):
        self.shop.start()
        path = os.path.join(self.shop.inbox, "slow.inp")
        data = batch("slow", 6)
        with open(path, "wb") as f:
            for n in range(0, len(data), 20):
                f.write(data[n:n + 20])
                f.flush()
                time.sleep(0.1)  # a slow writer, well inside the settle time
        wait_for(lambda: self.shop.answered("slow.inp"), "slow answered")
        self.assert_each_line_once(["slow"], lines=6)

    def test_a_file_that_is_no_command_file_goes_to_failed_with_its_reason(self):
        self.shop.start()
        self.shop.drop("notes.txt", b"this is no command file\r\n")
        # The note is written before the file moves (a kill between the two
        # cannot lose the reason): wait for both.
        wait_for(lambda: {"notes.txt", "notes.txt.why.txt"} <= set(self.shop.folder("Failed")), "the file and its reason")
        with open(os.path.join(self.shop.inbox, "Failed", "notes.txt.why.txt"), "rb") as f:
            self.assertIn(b"not a command file", f.read())
        self.assertEqual(self.ecr.journal(), [])
        self.assertNotIn("rx", self.ecr.log().split("\n", 1)[-1], "the port was never used")

    def test_the_register_off_when_files_arrive_then_on(self):
        # The port's device is missing (an unplugged adapter) while files
        # arrive; the watcher says so, keeps them, and prints them once the
        # register is back.
        link = os.path.join(self.shop.root, "ecr-port")
        shop = Shop(link)
        try:
            shop.start()
            for n in range(3):
                shop.drop("q%d.inp" % n, batch("q%d" % n))
            wait_for(lambda: "waits" in shop.log(), "the watcher to say the register is not ready")
            self.assertEqual(shop.folder("Done"), [])
            with Emulator(status=417, link=link) as ecr:
                wait_for(lambda: shop.answered("q0.inp", "q1.inp", "q2.inp"), "all answered", timeout=180)
                bodies = [body for _, body, _, _ in ecr.journal()]
                self.assertEqual(bodies, ["F;Q%d-%d" % (f, n) for f in range(3) for n in range(1, 4)])
                self.assertIn("register ready", shop.log())
        finally:
            shop.close()

    def test_killed_while_printing_and_started_again(self):
        names = ["k%d" % n for n in range(4)]
        for k in (1, 5, 8, 11):
            with self.subTest(killed_after_command=k):
                self.tearDown()
                self.setUp()
                watcher = self.shop.start()
                for name in names:
                    self.shop.drop(name + ".inp", batch(name))
                wait_for(lambda: len(self.ecr.journal()) >= k, "command %d" % k)
                watcher.kill()
                watcher.wait(timeout=60)
                self.shop.start()
                wait_for(lambda: self.shop.answered(*[n + ".inp" for n in names]), "all answered", timeout=300)
                self.assert_each_line_once(names)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd") and shutil.which("runuser"),
                         "needs root to make a test user")
    def test_a_file_another_user_dropped_read_only_is_taken(self):
        # The watcher runs as its own user; the shop's program drops a file
        # of its own, mode 0644, as a usual umask leaves it. Taking it must
        # not need write access to the file (only to the folder), and the
        # folders the watcher makes are the shop's to use, not private.
        user = "tw-watch-test"
        subprocess.run(["userdel", user], capture_output=True)
        made = subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", user], capture_output=True)
        self.assertEqual(made.returncode, 0, made)
        try:
            os.chmod(self.shop.root, 0o777)
            os.chmod(self.ecr.port, 0o666)
            with open(os.path.join(self.shop.root, "watch.log"), "wb") as log:
                watcher = subprocess.Popen(["runuser", "-u", user, "--", self.shop.program], cwd=self.shop.root,
                                           stdout=subprocess.DEVNULL, stderr=log)
            self.shop.watchers.append(watcher)
            wait_for(lambda: os.path.isdir(os.path.join(self.shop.inbox, "Answers")), "the watcher to start")
            self.assertEqual(os.stat(os.path.join(self.shop.inbox, "Answers")).st_mode & 0o055, 0o055,
                             "others may read answers and enter the folder")
            os.chmod(self.shop.inbox, 0o777)
            self.shop.drop("ro.inp", batch("ro"))
            os.chmod(os.path.join(self.shop.inbox, "ro.inp"), 0o644)
            wait_for(lambda: self.shop.answered("ro.inp"), "ro answered")
            self.assert_each_line_once(["ro"])
        finally:
            self.shop.stop()
            subprocess.run(["userdel", user], capture_output=True)

    def test_a_second_watcher_on_the_same_folder_says_so_and_ends(self):
        self.shop.start()
        second = subprocess.run([self.shop.program], cwd=self.shop.root, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 3, second)
        self.assertIn(b"another watcher is watching", second.stderr)

    def test_stop_signal_finishes_the_transaction_in_flight(self):
        watcher = self.shop.start()
        self.shop.drop("s.inp", batch("s", 12))
        wait_for(lambda: len(self.ecr.journal()) >= 2, "command 2")
        watcher.send_signal(signal.SIGTERM)
        self.assertEqual(watcher.wait(timeout=60), 0)
        stopped_at = len(self.ecr.journal())
        self.assertLess(stopped_at, 12, "stopped before the end")
        self.shop.start()
        wait_for(lambda: self.shop.answered("s.inp"), "s answered")
        self.assert_each_line_once(["s"], lines=12)


if __name__ == "__main__":
    unittest.main()
