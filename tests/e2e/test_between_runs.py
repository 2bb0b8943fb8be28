"""Exactly once whatever a shop does between two runs: the real driver is
interrupted in the middle of a batch against the emulator, something happens
that shops really do (another batch, a rewritten file, another spelling of
its path, changed settings, a register that dies, a read-only program folder,
a torn journal, a kill at the very end, a second run at the same time), and
then the shop's program goes on as it would: it runs the command file again
while no answer came back, and sends the lines answered "Er" again as a new
batch. Every line must be executed exactly once and every final answer must
be right. Moments come from the emulator's journal and log, never sleeps."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, interrupt_when, kill_quietly, on_wine, wait_for  # noqa: E402

LINES = 6
BATCH = b"".join(b"F,1,_ __;ITEM %d\r\n" % n for n in range(1, LINES + 1))
OTHER = b"F,1,_ __;OTHER\r\n"
COMM = {"Retry": 30, "RetryCmd": 3, "Baud": 4}


def journals_in(folder):
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".journal"))


class Shop:
    """A program folder, an emulator and the shop's program driving them."""

    def __init__(self, test, ecr, read_only_program=False):
        self.test = test
        self.ecr = ecr
        self.folder = DriverFolder()
        self.state = tempfile.mkdtemp(prefix="tillwire-state-")
        self.read_only_program = read_only_program
        self.answer_name = "cash.inp"
        self.name = "cash.inp"
        self.configure()
        self.folder.write_work_file("cash.inp", BATCH)

    def close(self):
        self.folder.__exit__(None, None, None)
        shutil.rmtree(self.state, ignore_errors=True)

    def configure(self, **options):
        configure_driver(self.folder, self.ecr, communication=COMM, **options)

    def command(self, *args, strace=None):
        command = [self.folder.program] + list(args)
        if strace:
            command = ["strace", "-f", "-qq"] + strace + ["--"] + command
        if self.read_only_program:
            # As root only a read-only mount keeps the driver from writing.
            command = ["unshare", "-m", "--", "sh", "-c",
                       'mount --bind -o ro "$0" "$0" && exec "$@"', self.folder.program_dir] + command
        return command

    def env(self, strace=None):
        env = dict(os.environ, XDG_STATE_HOME=self.state)
        if strace:
            # LeakSanitizer cannot work under ptrace (the sanitizer build).
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return env

    def start(self, *args, strace=None):
        return subprocess.Popen(self.command(*(args or (self.name,)), strace=strace), cwd=self.folder.work_dir,
                                env=self.env(strace), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, *args, strace=None):
        return subprocess.run(self.command(*(args or (self.name,)), strace=strace), cwd=self.folder.work_dir,
                              env=self.env(strace), capture_output=True, timeout=300)

    def journals(self):
        return journals_in(self.folder.program_dir) + journals_in(os.path.join(self.state, "tillwire"))

    def kill_at_command(self, k):
        """Starts the batch and kills the driver once the ECR executed command k."""
        interrupt_when(self.start(), lambda: len(self.ecr.journal()) >= k, "command %d" % k)

    def finish_as_a_pos_would(self):
        """Runs the command file until its answer comes back, then sends the
        lines answered Er again as a new batch, until none is left."""
        name, lines = self.name, BATCH.split(b"\r\n")[:LINES]
        answered = {}
        result = None
        for attempt in range(6):
            answer_path = os.path.join(self.folder.work_dir, self.answer_name if name == self.name else name)
            answer = b""
            if os.path.exists(answer_path):
                with open(answer_path, "rb") as f:
                    answer = f.read()
            if b"_ __" in answer or not answer:
                # No answer yet: run the command file (again).
                result = self.run(name)
                if result.returncode == 6:
                    self.ecr.revive()  # the shop switches the register on again
                    continue
                if result.returncode != 0:
                    continue
                with open(answer_path, "rb") as f:
                    answer = f.read()
            answer = answer.split(b"\r\n")[:len(lines)]
            again = []
            for line, answered_line in zip(lines, answer):
                if b" Er;" in answered_line:
                    again.append(line)
                else:
                    answered[line] = answered_line
            if not again:
                return answered
            lines = again
            name = "again%d.inp" % attempt
            self.folder.write_work_file(name, b"".join(line + b"\r\n" for line in again))
        self.test.fail("the shop's program never got its answers: %r" % (result,))

    def assert_exactly_once(self, answered, also=()):
        executed = self.ecr.journal()
        bodies = [body for _, body, _, _ in executed]
        for n in range(1, LINES + 1):
            body = "F;ITEM %d" % n
            self.test.assertEqual(bodies.count(body), 1, "%s executed %d times: %s" % (body, bodies.count(body), bodies))
            before = next(b for _, text, b, _ in executed if text == body)
            line = b"F,1,_ __;ITEM %d" % n
            self.test.assertEqual(answered[line], b"F,1,%d Ok;ITEM %d" % (before, n))
        for body in also:
            self.test.assertEqual(bodies.count(body), 1, bodies)
        self.test.assertEqual(self.journals(), [], "every batch closed")


def another_batch(shop):
    shop.folder.write_work_file("other.inp", OTHER)
    result = shop.run("other.inp")
    shop.test.assertEqual(result.returncode, 0, result)
    return ["F;OTHER"]


def touch(shop):
    path = os.path.join(shop.folder.work_dir, "cash.inp")
    later = os.stat(path).st_mtime + 100
    os.utime(path, (later, later))


def identical_rewrite(shop):
    path = os.path.join(shop.folder.work_dir, "cash.inp")
    with open(path + ".new", "wb") as f:
        f.write(BATCH)
    os.replace(path + ".new", path)


def another_spelling(shop):
    shop.name = os.path.join(shop.folder.work_dir, ".", "cash.inp")
    shop.answer_name = "cash.inp"


def file_path_changed(shop):
    shop.configure(answer={"SameFile": 0, "FilePath": "second.out"})
    shop.answer_name = "second.out"


def port_renumbered(shop):
    shop.configure(port_number=5)


def torn_record(shop):
    [journal] = shop.journals()
    with open(journal, "ab") as f:
        f.write(b"1234ABCD C 4 42")  # a record cut off by a power failure


def kill_between_rename_and_removal(shop):
    [journal] = shop.journals()
    result = shop.run(strace=["-e", "trace=unlink,unlinkat", "-e", "inject=unlink,unlinkat:signal=KILL",
                              "-P", journal])
    shop.test.assertNotEqual(result.returncode, 0, "killed at the journal's removal")
    with open(os.path.join(shop.folder.work_dir, "cash.inp"), "rb") as f:
        shop.test.assertNotIn(b"_ __", f.read(), "the answer was in place before the kill")
    # A shop's program that runs the answered file again all the same: it is
    # known as the batch's own answer, nothing is sent and the journal goes.
    printed = len(shop.ecr.journal())
    result = shop.run()
    shop.test.assertEqual(result.returncode, 0, result)
    shop.test.assertEqual(len(shop.ecr.journal()), printed)
    shop.test.assertEqual(shop.journals(), [])


def second_run_while_the_first_finishes(shop):
    # The resumed run is held in its answer's rename; a run of another batch
    # started meanwhile finds the batch still locked and touches nothing.
    log = os.path.join(shop.state, "strace.log")
    first = shop.start(strace=["-o", log, "-e", "trace=rename,renameat,renameat2",
                               "-e", "inject=rename,renameat,renameat2:delay_enter=3000000"])
    try:
        def renaming():
            if not os.path.exists(log):
                return False
            with open(log) as f:
                return "rename" in f.read()
        wait_for(renaming, "the answer's rename")
        shop.folder.write_work_file("other.inp", OTHER)
        second = shop.run("other.inp")
        shop.test.assertEqual(second.returncode, 3, second)
        shop.test.assertIn(b"in use by another run", second.stderr)
        shop.test.assertEqual(shop.folder.read_work_file("other.inp"), OTHER)
        _, err = first.communicate(timeout=120)
        shop.test.assertEqual(first.returncode, 0, err)
    finally:
        kill_quietly(first)
    shop.test.assertNotIn("F;OTHER", [body for _, body, _, _ in shop.ecr.journal()])
    result = shop.run("other.inp")
    shop.test.assertEqual(result.returncode, 0, result)
    return ["F;OTHER"]


@unittest.skipIf(on_wine(), "Linux processes, mounts and strace")
class BetweenRuns(unittest.TestCase):

    CASES = [
        ("another batch", {}, another_batch),
        ("touch", {}, touch),
        ("identical rewrite", {}, identical_rewrite),
        ("another spelling of the path", {}, another_spelling),
        ("FilePath changed", {"answer": {"SameFile": 0, "FilePath": "first.out"}}, file_path_changed),
        ("Port renumbered", {}, port_renumbered),
        ("a torn last record", {}, torn_record),
        ("a kill between the answer's rename and the journal's removal", {}, kill_between_rename_and_removal),
        ("a second run while the first finishes", {}, second_run_while_the_first_finishes),
        ("a read-only program folder", {"read_only": True}, None),
    ]

    def test_interrupt_something_in_between_and_finish(self):
        for what, options, between in self.CASES:
            with self.subTest(what), Emulator(status=417) as ecr:
                shop = Shop(self, ecr, read_only_program=options.get("read_only", False))
                try:
                    if "answer" in options:
                        shop.configure(answer=options["answer"])
                        shop.answer_name = options["answer"]["FilePath"]
                    shop.kill_at_command(3)
                    self.assertEqual(len(shop.journals()), 1, "the interrupted batch is open")
                    if shop.read_only_program:
                        self.assertEqual(journals_in(shop.folder.program_dir), [])
                    also = (between(shop) if between else None) or []
                    shop.assert_exactly_once(shop.finish_as_a_pos_would(), also)
                finally:
                    shop.close()

    def test_a_register_that_dies_after_executing_a_line(self):
        # The ECR prints line 3 and stops answering: the run stops there with
        # exit 6 and no answer; the next run, once the ECR is on again,
        # settles line 3 by the status value and goes on.
        with Emulator(status=417, die_after=3) as ecr:
            shop = Shop(self, ecr)
            try:
                result = shop.run()
                self.assertEqual(result.returncode, 6, result)
                self.assertIn(b"line 3 was sent but the ECR did not confirm it", result.stderr)
                self.assertEqual(shop.folder.read_work_file("cash.inp"), BATCH)
                self.assertEqual(len(ecr.journal()), 3, "no later line is tried")
                ecr.revive()
                self.assertTrue(ecr.wait_for_log("switched on again"))
                shop.assert_exactly_once(shop.finish_as_a_pos_would())
            finally:
                shop.close()

    def test_no_journal_place_no_traffic(self):
        # Neither the program folder nor the state folder can be written:
        # code 2 before the port is touched.
        with Emulator(status=417) as ecr:
            shop = Shop(self, ecr, read_only_program=True)
            try:
                os.rmdir(shop.state)
                with open(shop.state, "w"):
                    pass  # a file where the state folder should be
                result = shop.run()
                self.assertEqual(result.returncode, 2, result)
                self.assertIn(b"no folder for the batch journal can be written", result.stderr)
                self.assertEqual(ecr.journal(), [])
                self.assertNotIn("rx", ecr.log().split("\n", 1)[-1])
            finally:
                os.remove(shop.state)
                shop.close()


if __name__ == "__main__":
    unittest.main()
