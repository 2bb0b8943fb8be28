"""Answer targets kept as the shop's program has them, and command files that
are no regular files, end to end: the real driver against the ECR emulator
over a pseudo-terminal."""

import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

LINE = b"S,1,______ _ __;3;12.50;1"
ANSWER = b"S,1,XY0042 417 Ok;3;12.50;1\r\n"

# A run that refuses its command file never needs long; a blocked read would.
BOUND_SECONDS = 60


def temp_names(folder):
    return [name for name in os.listdir(folder) if name.startswith(".tillwire-")]


@unittest.skipIf(on_wine(), "POSIX file kinds")
class AnswerTargets(unittest.TestCase):

    def run_with_answer(self, file_path, same_file=False, command_name="cash.inp"):
        """Runs one sale line with the answer going to file_path (relative to
        the work folder); returns (result, emulator journal)."""
        with Emulator() as ecr:
            answer = {"SameFile": 1} if same_file else {"SameFile": 0, "FilePath": file_path}
            configure_driver(self.folder, ecr, answer=answer)
            result = self.folder.run(command_name)
            return result, ecr.journal()

    def setUp(self):
        self.folder = DriverFolder()
        self.work = self.folder.work_dir
        self.folder.write_work_file("cash.inp", LINE + b"\r\n")

    def tearDown(self):
        self.folder.__exit__(None, None, None)

    def test_symbolic_links_are_written_through_and_stay_links(self):
        os.makedirs(os.path.join(self.work, "real"))
        cases = [
            # (what, link name, where it leads, same file)
            ("answer file", "answer.out", "real/answer.out", False),
            ("command file written back", "cash-link.inp", "real/cash.inp", True),
        ]
        for what, link, target, same_file in cases:
            with self.subTest(what):
                self.folder.write_work_file(target, LINE + b"\r\n")
                os.chmod(os.path.join(self.work, target), 0o640)
                os.symlink(target, os.path.join(self.work, link))
                result, journal = self.run_with_answer(link, same_file, command_name=link if same_file else "cash.inp")
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(len(journal), 1)
                self.assertTrue(os.path.islink(os.path.join(self.work, link)))
                self.assertEqual(os.readlink(os.path.join(self.work, link)), target)
                self.assertEqual(self.folder.read_work_file(target), ANSWER)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.work, target)).st_mode), 0o640)
                self.assertEqual(temp_names(self.work) + temp_names(os.path.join(self.work, "real")), [])

    def test_answer_file_keeps_its_mode_and_owner(self):
        path = self.folder.write_work_file("answer.out", b"old answers\r\n")
        os.chmod(path, 0o640)
        owner = (4321, 8765) if os.geteuid() == 0 else None
        if owner:
            os.chown(path, *owner)
        result, _ = self.run_with_answer("answer.out")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.folder.read_work_file("answer.out"), ANSWER)
        info = os.stat(path)
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
        if owner:
            self.assertEqual((info.st_uid, info.st_gid), owner)

    def test_dev_null_as_answer_target_stays_a_device(self):
        result, journal = self.run_with_answer("/dev/null")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(len(journal), 1)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertEqual(temp_names(self.work), [])

    def test_fifo_answer_target_with_its_reader(self):
        fifo = os.path.join(self.work, "answer.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            result, _ = self.run_with_answer("answer.fifo")
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(os.read(reader, 65536), ANSWER)
        finally:
            os.close(reader)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_fifo_answer_target_without_reader_fails_without_blocking(self):
        fifo = os.path.join(self.work, "answer.fifo")
        os.mkfifo(fifo)
        started = time.monotonic()
        result, _ = self.run_with_answer("answer.fifo")
        self.assertEqual(result.returncode, 2, result)
        self.assertIn(harness.MESSAGES[2].encode(), result.stderr)
        self.assertLess(time.monotonic() - started, BOUND_SECONDS)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(self.folder.read_work_file("cash.inp"), LINE + b"\r\n")
        self.assertEqual(temp_names(self.work), [])

    def test_temporary_file_of_a_killed_run_is_cleaned_up(self):
        self.folder.write_work_file(".tillwire-killed.tmp", b"half an answer")
        result, _ = self.run_with_answer("answer.out")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.folder.read_work_file("answer.out"), ANSWER)
        self.assertEqual(temp_names(self.work), [])


@unittest.skipIf(on_wine(), "POSIX file kinds")
class CommandFileKinds(unittest.TestCase):

    def test_fifo_or_device_as_command_file_gives_code_one_at_once(self):
        cases = [
            # (what, make the command file, what the trace says)
            ("FIFO without a writer", lambda path: os.mkfifo(path) or path, "FIFO"),
            ("endless device", lambda path: "/dev/zero", "device"),
            ("empty device", lambda path: "/dev/null", "device"),
        ]
        for what, make, reason in cases:
            with self.subTest(what), DriverFolder() as folder:
                command_file = make(os.path.join(folder.work_dir, "cash.inp"))
                # No port is reachable: a run that got past the command file
                # would end with code 3, not 1.
                folder.write_ini(communication={"Port": 3, "TraceFile": "trace.log"},
                                 ports={"COM3": "/nonexistent/tty"})
                result = folder.run(command_file, timeout=BOUND_SECONDS)
                self.assertEqual(result.returncode, 1, result)
                self.assertIn(harness.MESSAGES[1].encode(), result.stderr)
                trace = folder.read_work_file("trace.log").decode("latin-1")
                self.assertIn("not a regular file but a " + reason, trace)
                if what.startswith("FIFO"):
                    self.assertTrue(stat.S_ISFIFO(os.stat(command_file).st_mode))


@unittest.skipUnless(on_wine(), "Windows devices")
class WindowsAnswerTargets(unittest.TestCase):

    def test_nul_as_answer_target(self):
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, answer={"SameFile": 0, "FilePath": "NUL"})
            folder.write_work_file("cash.inp", LINE + b"\r\n")
            result = folder.run("cash.inp")
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(len(ecr.journal()), 1)
            trace = folder.read_work_file("trace.log").decode("latin-1")
            self.assertIn("answer file written: NUL", trace)
            self.assertEqual(sorted(os.listdir(folder.work_dir)), ["cash.inp", "trace.log"])


if __name__ == "__main__":
    unittest.main()
