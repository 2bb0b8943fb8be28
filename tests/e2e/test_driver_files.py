"""The driver's entry and file level, end to end: the real driver process
(Linux, or the Windows console build under wine64) in a program folder of
its own, talking to the ECR emulator over a pseudo-terminal."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

LINE = b"S,1,______ _ __;3;12.50;1"


def expect_code(test, result, code):
    """Linux: exit status = result code and the message on stderr.
    Windows console build under Wine: exit code 0 (the box is covered by the
    message-box test)."""
    if on_wine():
        test.assertEqual(result.returncode, 0, result)
    else:
        test.assertEqual(result.returncode, code, result)
        if code:
            test.assertIn(harness.MESSAGES[code].encode(), result.stderr)


class DriverFiles(unittest.TestCase):

    def test_pass_through_writes_every_line_back_with_crlf(self):
        # LF, lone CR, a blank line with blanks and tabs, a last line without a
        # line end, and a 0 byte that ends the text.
        command = (b"S,1,______ _ __;3;12.50;1\n" b"P,1,_ __;THANK YOU\r" b" \t \r\n"
                   b"X,1,no command__\r\n" b"P,1,last _ __;BYE" b"\0S,1,lost;1\r\n")
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr)
            folder.write_work_file("cash.inp", command)
            result = folder.run("cash.inp")
            expect_code(self, result, 0)
            self.assertEqual(folder.read_work_file("cash.inp"),
                             b"S,1,XY0042 417 Ok;3;12.50;1\r\n" b"P,1,418 Ok;THANK YOU\r\n" b" \t \r\n"
                             b"X,1,no command418_\r\n" b"P,1,last 419 Ok;BYE\r\n")
            self.assertEqual(len(ecr.journal()), 3)

    def test_answer_file_goes_to_the_current_folder_and_command_file_stays(self):
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, answer={"SameFile": 0, "FilePath": "answer.out"})
            folder.write_work_file("cash.inp", LINE + b"\r\n")
            expect_code(self, folder.run("cash.inp"), 0)
            self.assertEqual(folder.read_work_file("cash.inp"), LINE + b"\r\n")
            self.assertEqual(folder.read_work_file("answer.out"), b"S,1,XY0042 417 Ok;3;12.50;1\r\n")
            self.assertFalse(os.path.exists(os.path.join(folder.program_dir, "answer.out")))

    def test_command_file_found_beside_the_program(self):
        # Named by a bare parameter that exists only in the program folder.
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr)
            folder.write_program_file("shop.inp", LINE + b"\r\n")
            expect_code(self, folder.run("missing.inp", "shop.inp"), 0)
            with open(os.path.join(folder.program_dir, "shop.inp"), "rb") as f:
                self.assertEqual(f.read(), b"S,1,XY0042 417 Ok;3;12.50;1\r\n")

    def test_default_command_file_when_the_parameter_names_nothing(self):
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, answer={"DefaultFile": "DEFAULT.INP"})
            folder.write_work_file("DEFAULT.INP", LINE)
            expect_code(self, folder.run("no-such-file.inp"), 0)
            self.assertEqual(folder.read_work_file("DEFAULT.INP"), b"S,1,XY0042 417 Ok;3;12.50;1\r\n")

    def test_command_file_name_with_blanks(self):
        # Windows: the name reaches the driver inside double quotes on its raw
        # command line, which group the blanks and are dropped.
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr)
            folder.write_work_file("my cash file.inp", LINE)
            expect_code(self, folder.run("my cash file.inp"), 0)
            self.assertEqual(folder.read_work_file("my cash file.inp"), b"S,1,XY0042 417 Ok;3;12.50;1\r\n")

    def test_answer_that_cannot_be_written_leaves_files_intact(self):
        cases = [
            ("answer folder missing", {"SameFile": 0, "FilePath": os.path.join("no", "such", "dir", "a.out")}, False),
            ("read-only command file", {"SameFile": 1}, True),
        ]
        for what, answer, read_only in cases:
            with self.subTest(what), Emulator() as ecr, DriverFolder() as folder:
                configure_driver(folder, ecr, answer=answer, trace=None)
                path = folder.write_work_file("cash.inp", LINE + b"\n")
                if read_only:
                    os.chmod(path, stat.S_IRUSR)
                expect_code(self, folder.run("cash.inp"), 2)
                self.assertEqual(folder.read_work_file("cash.inp"), LINE + b"\n")
                # Proven unwritable before the port was opened: nothing printed.
                self.assertEqual(ecr.journal(), [])
                self.assertEqual(sorted(os.listdir(folder.work_dir)), ["cash.inp"])  # no temporary left
                self.assertEqual(sorted(os.listdir(folder.program_dir)), sorted(
                    ["Tillwire.ini", os.path.basename(folder.program)]))  # and no batch journal

    def test_unusable_command_files_give_code_one(self):
        for what, data in (("empty", b""), ("blank first line", b"  \r\nS,1,_;1\r\n"),
                           ("first address not a number", b"S,1.5,_;1\r\n")):
            with self.subTest(what), DriverFolder() as folder:
                folder.write_ini(communication={"Port": 3}, ports={"COM3": "/nonexistent/tty"})
                folder.write_work_file("cash.inp", data)
                expect_code(self, folder.run("cash.inp"), 1)
                self.assertEqual(folder.read_work_file("cash.inp"), data)


@unittest.skipIf(on_wine(), "Linux command line")
class LinuxCommandLine(unittest.TestCase):

    def test_help_and_version(self):
        with DriverFolder() as folder:
            helped = folder.run("--help")
            self.assertEqual(helped.returncode, 0)
            self.assertIn(b"Usage: tillwire", helped.stdout)
            version = folder.run("--version")
            self.assertEqual(version.returncode, 0)
            self.assertRegex(version.stdout, rb"^tillwire \d+\.\d+\.\d+\n$")

    def test_wrong_parameters(self):
        with DriverFolder() as folder:
            result = folder.run("missing.inp")
            self.assertEqual(result.returncode, harness.EXIT_WRONG_PARAMETERS)
            # The fixed text first; the names tried follow (test_driver_messages.py).
            self.assertTrue(result.stderr.startswith(b"tillwire: " + harness.WRONG_PARAMETERS.encode() + b"\n"),
                            result.stderr)

    def test_trace_records_the_run(self):
        with Emulator() as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, communication={"TraceFile": "trace.log"})
            folder.write_work_file("cash.inp", LINE)
            expect_code(self, folder.run("cash.inp"), 0)
            expect_code(self, folder.run("cash.inp"), 0)
            trace = folder.read_work_file("trace.log").decode("latin-1")
            self.assertEqual(trace.count("Tillwire 2.9.6"), 2)  # each run appends
            self.assertIn("command file: cash.inp", trace)
            self.assertIn("result code 0", trace)


@unittest.skipUnless(on_wine(), "Windows message boxes")
class WindowsMessageBoxes(unittest.TestCase):

    def test_message_box_is_shown_and_the_run_ends_with_exit_code_zero(self):
        for windowed in (False, True):
            with self.subTest(windowed=windowed), harness.VirtualDisplay() as display, \
                    DriverFolder(windowed=windowed) as folder:
                folder.write_ini(communication={"TraceFile": "trace.log"})
                driver = folder.start("missing.inp", env=display.env())
                try:
                    boxes = display.wait_window("Tillwire", timeout=90)
                    self.assertTrue(boxes, "no message box appeared")
                    self.assertIsNone(driver.poll(), "the driver must wait in its modal box")
                    display.press(boxes[0], "Return")
                    self.assertEqual(driver.wait(timeout=60), 0)
                finally:
                    harness.kill_quietly(driver)
                    driver.stdout.close()
                    driver.stderr.close()
                trace = folder.read_work_file("trace.log").decode("latin-1")
                self.assertIn("message: " + harness.WRONG_PARAMETERS, trace)


if __name__ == "__main__":
    unittest.main()
