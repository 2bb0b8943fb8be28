"""The Linux watcher against careless and hostile droppers: files that change
after they are taken, entries that are no plain files, links at the watcher's
folders and answers, a second watcher reaching the folder by another path, a
stop while the register is frozen. Every line is executed exactly once, and
nothing is read, written or disclosed outside the watcher's folders."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import on_wine, wait_for  # noqa: E402
from test_watch import Shop, batch, expected_answer  # noqa: E402

# The watcher's promise for a stop (Watcher::kStopBoundMs is 10 s); the test
# allows more for a loaded machine but far less than the frozen exchange
# itself would take (RetryCmd times Retry polls: well over a minute).
STOP_BOUND_S = 30


def lines_of(data):
    return [line for line in data.split(b"\r\n") if line]


class DropperShop(Shop):
    def __init__(self, device, watch_keys="", communication=""):
        super().__init__(device)
        ini = os.path.join(self.root, "Tillwire.ini")
        with open(ini, "rb") as f:
            text = f.read()
        text = text.replace(b"[Communication]\r\n", b"[Communication]\r\n" + communication.encode())
        with open(ini, "wb") as f:
            f.write(text + watch_keys.encode())
        # A place outside the watcher's folders: nothing may appear or change here.
        self.outside = tempfile.mkdtemp(prefix="tillwire-outside-")
        self.secret = os.path.join(self.outside, "secret.inp")
        with open(self.secret, "wb") as f:
            f.write(b"1\r\nF,1,_ __;SECRET\r\n")
        os.chmod(self.secret, 0o600)

    def outside_state(self):
        state = {}
        for name in sorted(os.listdir(self.outside)):
            path = os.path.join(self.outside, name)
            st = os.lstat(path)
            with open(path, "rb") if stat.S_ISREG(st.st_mode) else open(os.devnull, "rb") as f:
                state[name] = (st.st_mode, st.st_ino, f.read())
        return state

    def claimed(self):
        return self.folder("Printing")

    def close(self):
        super().close()
        shutil.rmtree(self.outside, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def bind_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def log_lines_are_whole(test, log):
    for line in log.splitlines():
        test.assertTrue(line.startswith("tillwire-watch: "), "a forged or broken line: %r" % line)


@unittest.skipIf(on_wine(), "the Linux watcher")
class Droppers(unittest.TestCase):

    def setUp(self):
        self.ecr = Emulator(status=417).__enter__()
        self.shop = DropperShop(self.ecr.port)
        self.before = self.shop.outside_state()

    def tearDown(self):
        try:
            self.assertEqual(self.shop.outside_state(), self.before, "nothing outside the folders changed")
            log_lines_are_whole(self, self.shop.log())
        finally:
            self.shop.close()
            self.ecr.__exit__(None, None, None)

    def executed(self):
        return [body for _, body, _, _ in self.ecr.journal()]

    def assert_printed_once(self, name, data):
        """Every line of data executed exactly once and answered from it."""
        count = len(lines_of(data))
        self.assertEqual(sorted(self.executed()), sorted("F;%s-%d" % (name.upper(), n) for n in range(1, count + 1)))
        self.assertEqual(self.shop.answer(name + ".inp"), expected_answer(name, count, self.ecr))
        self.assertEqual(self.shop.claimed(), [])

    def test_a_file_that_changes_after_the_claim_is_printed_as_taken(self):
        # The batch is the watcher's copy taken at the claim: what a dropper
        # does to the file afterwards (appends, rewrites, with the watcher
        # running or down) is never printed, and the log says so.
        def append(path):
            with open(path, "ab") as f:
                f.write(b"F,1,_ __;late-1\r\nF,1,_ __;late-2\r\n")

        def rewrite(path):
            with open(path, "r+b") as f:
                f.write(b"F,1,_ __;edit-1\r\n")

        cases = [("append", append, False), ("append", append, True), ("rewrite", rewrite, True)]
        for what, change, killed in cases:
            with self.subTest(change=what, watcher_killed=killed):
                self.tearDown()
                self.setUp()
                data = batch("c", 10)
                watcher = self.shop.start()
                self.shop.drop("c.inp", data)
                wait_for(lambda: len(self.ecr.journal()) >= 2, "line 2 printed")
                if killed:
                    watcher.kill()
                    watcher.wait(timeout=60)
                claimed = self.shop.claimed()
                if claimed:  # not yet moved to Done
                    change(os.path.join(self.shop.inbox, "Printing", claimed[0]))
                if killed:
                    self.shop.start()
                wait_for(lambda: self.shop.answered("c.inp"), "c answered")
                self.assert_printed_once("c", data)
                if claimed:
                    self.assertIn("changed after it was taken", self.shop.log())

    def test_a_slow_writer_that_pauses_longer_than_the_settle_time(self):
        # Taken at the pause: the lines written after it are not printed
        # (the log says the file changed), and none is printed twice, even
        # when the watcher is killed and started again meanwhile.
        first, rest = batch("w", 4), b"F,1,_ __;late-1\r\nF,1,_ __;late-2\r\n"
        watcher = self.shop.start()
        path = os.path.join(self.shop.inbox, "w.inp")
        with open(path, "wb") as f:
            f.write(first)
            f.flush()
            wait_for(lambda: not os.path.exists(path), "the half-written file to be claimed")
            wait_for(lambda: len(self.ecr.journal()) >= 1, "line 1 printed")
            watcher.kill()
            watcher.wait(timeout=60)
            f.write(rest)
        self.shop.start()
        wait_for(lambda: self.shop.answered("w.inp"), "w answered")
        self.assert_printed_once("w", first)
        self.assertIn("changed after it was taken", self.shop.log())

    def test_entries_that_are_no_plain_files_go_to_failed_with_their_reason(self):
        inbox = self.shop.inbox
        os.makedirs(inbox)
        long_name = "L" * (255 - len(".inp")) + ".inp"
        linked = os.path.join(self.shop.outside, "linked.inp")

        def hard_link(path):
            with open(linked, "wb") as f:
                f.write(batch("hard"))
            os.link(linked, path)
            self.before = self.shop.outside_state()  # its link count is the test's own doing

        cases = [
            ("link.inp", lambda p: os.symlink(self.shop.secret, p), "symbolic link"),
            ("dangling.inp", lambda p: os.symlink(os.path.join(self.shop.outside, "none"), p), "symbolic link"),
            ("fifo.inp", os.mkfifo, "FIFO"),
            ("folder.inp", os.mkdir, "folder"),
            ("socket.inp", bind_socket, "FIFO, socket or device"),
            ("hard.inp", hard_link, "2 names"),
            ("new\nline.inp", write(batch("nl")), "control characters"),
            (long_name, write(batch("long")), "longer than"),
        ]
        if os.geteuid() == 0:
            cases.append(("device.inp", lambda p: os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, 3)),
                          "FIFO, socket or device"))
        for name, make, _ in cases:
            make(os.path.join(inbox, name))
        self.shop.drop("good.inp", batch("good"))
        self.shop.start()
        wait_for(lambda: self.shop.answered("good.inp"), "good answered")
        for name, _, reason in cases:
            with self.subTest(entry=name.replace("\n", "\\n")[:20]):
                wait_for(lambda: name in self.shop.folder("Failed"), "moved to Failed")
                self.assertFalse(os.path.lexists(os.path.join(inbox, name)))
                if len(name) + len(".why.txt") <= 255:
                    with open(os.path.join(inbox, "Failed", name + ".why.txt"), "rb") as f:
                        self.assertIn(reason.encode(), f.read())
                else:
                    self.assertIn(reason, self.shop.log())
        self.assert_printed_once("good", batch("good"))
        self.assertNotIn(b"SECRET", b"".join(read(os.path.join(inbox, "Answers", n)) for n in self.shop.folder("Answers")))
        self.assertIn("new\\x0aline.inp", self.shop.log(), "the name shown escaped")

    def test_a_file_larger_than_the_limit_goes_to_failed_unread(self):
        self.tearDown()
        self.ecr = Emulator(status=417).__enter__()
        self.shop = DropperShop(self.ecr.port, watch_keys="LargestFileMB=1\r\n")
        self.before = self.shop.outside_state()
        self.shop.start()
        self.shop.drop("big.inp", b"not a command line\r\n" * 60000)
        self.shop.drop("small.inp", batch("small"))
        wait_for(lambda: "big.inp.why.txt" in self.shop.folder("Failed"), "big refused")
        with open(os.path.join(self.shop.inbox, "Failed", "big.inp.why.txt"), "rb") as f:
            self.assertIn(b"larger than the 1 MiB", f.read())
        wait_for(lambda: self.shop.answered("small.inp"), "small answered")
        self.assert_printed_once("small", batch("small"))

    def test_links_at_the_watchers_folders_and_answers_are_never_followed(self):
        # An answer's name taken by a link to a file outside: the link is
        # replaced by the answer, the file outside stays as it was.
        self.shop.start()
        os.symlink(self.shop.secret, os.path.join(self.shop.inbox, "Answers", "a.inp"))
        self.shop.drop("a.inp", batch("a"))
        wait_for(lambda: self.shop.answered("a.inp"), "a answered")
        self.assertFalse(os.path.islink(os.path.join(self.shop.inbox, "Answers", "a.inp")))
        self.assert_printed_once("a", batch("a"))
        self.shop.stop()

        # A folder of the watcher replaced by a link: refused at the start,
        # with the key to set.
        for folder in ("Answers", "Done", "Failed", "Printing"):
            with self.subTest(replaced=folder):
                path = os.path.join(self.shop.inbox, folder)
                os.rename(path, path + ".away")
                os.symlink(self.shop.outside, path)
                try:
                    started = subprocess.run([self.shop.program], cwd=self.shop.root, capture_output=True, timeout=60)
                    self.assertEqual(started.returncode, 5, started)
                    self.assertIn(b"symbolic link", started.stderr)
                    self.assertIn(b"in [Watch] of", started.stderr)
                finally:
                    os.remove(path)
                    os.rename(path + ".away", path)

    def test_a_folder_replaced_while_the_watcher_runs(self):
        self.shop.start()
        answers = os.path.join(self.shop.inbox, "Answers")
        os.rename(answers, answers + ".away")
        os.symlink(self.shop.outside, answers)
        self.shop.drop("r.inp", batch("r"))
        wait_for(lambda: "was replaced" in self.shop.log(), "the watcher to notice")
        self.assertEqual(self.ecr.journal(), [], "nothing printed while a folder is not its own")
        os.remove(answers)
        os.rename(answers + ".away", answers)
        wait_for(lambda: self.shop.answered("r.inp"), "r answered")
        self.assert_printed_once("r", batch("r"))

    def test_one_watcher_per_folder_however_it_is_reached(self):
        first = self.shop.start()  # returns once it says it is watching: it holds the lock
        # The lock is on the inbox folder itself: emptying it changes nothing.
        for name in os.listdir(self.shop.inbox):
            path = os.path.join(self.shop.inbox, name)
            if not os.path.isdir(path):
                os.remove(path)
        other = os.path.join(self.shop.outside, "spelling")
        os.symlink(self.shop.root, other)
        self.before = self.shop.outside_state()
        second = subprocess.run([self.shop.program, "--config", os.path.join(other, "Tillwire.ini")],
                                cwd=self.shop.outside, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 3, second)
        self.assertIn(b"another watcher is watching", second.stderr)
        self.assertIn(b"process %d" % first.pid, second.stderr, "it names the watcher that holds the folder")
        self.assertIsNone(first.poll(), "the first watcher goes on")

    def test_a_stop_with_a_frozen_register_ends_in_time_and_the_next_start_settles_the_line(self):
        self.tearDown()
        self.ecr = Emulator(status=417, die_after=2).__enter__()
        self.shop = DropperShop(self.ecr.port)
        self.before = self.shop.outside_state()
        watcher = self.shop.start()
        data = batch("f", 5)
        self.shop.drop("f.inp", data)
        wait_for(lambda: len(self.ecr.journal()) >= 2, "line 2 executed, then the register froze")
        self.ecr.wait_for_log("select")  # a select it leaves unanswered
        watcher.send_signal(signal.SIGTERM)
        stopped = time.monotonic()
        self.assertEqual(watcher.wait(timeout=STOP_BOUND_S), 0)
        self.assertLess(time.monotonic() - stopped, STOP_BOUND_S)
        self.ecr.revive()
        self.ecr.wait_for_log("switched on again")
        self.shop.start()
        wait_for(lambda: self.shop.answered("f.inp"), "f answered", timeout=180)
        self.assert_printed_once("f", data)

    def test_a_port_that_is_gone_is_said_once_with_the_watchers_advice(self):
        self.tearDown()
        self.ecr = Emulator(status=417).__enter__()
        link = os.path.join(tempfile.mkdtemp(prefix="tillwire-port-"), "ecr-port")
        self.shop = DropperShop(link, communication="TraceFile=trace.log\r\n")
        self.before = self.shop.outside_state()
        self.shop.start()
        self.shop.drop("p.inp", batch("p"))
        trace = os.path.join(self.shop.root, "trace.log")
        wait_for(lambda: os.path.exists(trace) and read(trace).count(b"command file ") >= 3,
                 "three tries", timeout=120)
        log = self.shop.log()
        self.assertEqual(log.count("p.inp waits"), 1, log)
        self.assertIn("tries again", log)
        self.assertNotIn("run the same command file again", log)
        shutil.rmtree(os.path.dirname(link), ignore_errors=True)


@unittest.skipIf(on_wine(), "the Linux watcher")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd") and shutil.which("runuser"),
                     "needs root to make the test users")
class AnotherUsersDropper(unittest.TestCase):
    """The watcher runs as its own user; a dropper of another user (in the
    watcher's group, as the service's droppers are) may write into the inbox
    but must reach nothing of the watcher's user through it."""

    WATCHER, DROPPER = "tw-watch-svc", "tw-watch-drop"

    def setUp(self):
        for user in (self.DROPPER, self.WATCHER):
            subprocess.run(["userdel", user], capture_output=True)
        made = subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", self.WATCHER], capture_output=True)
        self.assertEqual(made.returncode, 0, made)
        made = subprocess.run(["useradd", "-M", "-G", self.WATCHER, "-s", "/usr/sbin/nologin", self.DROPPER],
                              capture_output=True)
        self.assertEqual(made.returncode, 0, made)
        self.ecr = Emulator(status=417).__enter__()
        os.chmod(self.ecr.port, 0o666)
        self.shop = DropperShop(self.ecr.port)
        os.chmod(self.shop.root, 0o755)
        shutil.chown(self.shop.root, self.WATCHER, self.WATCHER)
        # The watcher's user has a private file the dropper cannot read.
        self.private = os.path.join(self.shop.root, "private.inp")
        with open(self.private, "wb") as f:
            f.write(b"1\r\nF,1,_ __;PRIVATE\r\n")
        os.chmod(self.private, 0o600)
        shutil.chown(self.private, self.WATCHER, self.WATCHER)

    def tearDown(self):
        self.shop.close()
        self.ecr.__exit__(None, None, None)
        for user in (self.DROPPER, self.WATCHER):
            subprocess.run(["userdel", user], capture_output=True)
        subprocess.run(["groupdel", self.WATCHER], capture_output=True)

    def as_dropper(self, *command):
        return subprocess.run(["runuser", "-u", self.DROPPER, "--"] + list(command), capture_output=True, timeout=60)

    def test_a_link_dropped_to_the_watchers_private_file_discloses_nothing(self):
        with open(os.path.join(self.shop.root, "watch.log"), "wb") as log:
            watcher = subprocess.Popen(["runuser", "-u", self.WATCHER, "--", "sh", "-c", "umask 0002; exec " +
                                        self.shop.program], cwd=self.shop.root, stdout=subprocess.DEVNULL, stderr=log)
        self.shop.watchers.append(watcher)
        wait_for(lambda: os.path.isdir(os.path.join(self.shop.inbox, "Answers")), "the watcher to start")
        self.assertEqual(self.as_dropper("ln", "-s", self.private, os.path.join(self.shop.inbox, "x.inp")).returncode, 0)
        made = self.as_dropper("sh", "-c", "printf '%s' \"$0\" > " + self.shop.inbox + "/.y.part && mv " +
                               self.shop.inbox + "/.y.part " + self.shop.inbox + "/y.inp", batch("y").decode())
        self.assertEqual(made.returncode, 0, made)
        wait_for(lambda: self.shop.answered("y.inp"), "y answered")
        wait_for(lambda: "x.inp.why.txt" in self.shop.folder("Failed"), "the link refused")
        self.assertEqual([body for _, body, _, _ in self.ecr.journal()], ["F;Y-%d" % n for n in range(1, 4)])
        for folder in ("Answers", "Done", "Failed"):
            for name in self.shop.folder(folder):
                path = os.path.join(self.shop.inbox, folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(b"PRIVATE", f.read(), path)
        # The watcher's own copies and lock are out of the dropper's reach.
        own = [n for n in os.listdir(self.shop.root) if n.startswith("watch-")]
        self.assertEqual(len(own), 1, os.listdir(self.shop.root))
        self.assertNotEqual(self.as_dropper("ls", os.path.join(self.shop.root, own[0])).returncode, 0)


if __name__ == "__main__":
    unittest.main()
