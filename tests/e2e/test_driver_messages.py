"""What the Linux driver tells a shop's administrator, end to end: `tillwire
--check` lists the values of Tillwire.ini that are likely mistaken, with what
the driver uses and what to write instead, and still ends with the status a
run would end with; the messages of exit statuses 1 and 5 say which file and
why; every line on standard error starts with "tillwire:"."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

LINE = b"S,1,______ _ __;3;12.50;1\r\n"
COMMENT = ", and the comment on a line of its own starting with ;"


def stderr_lines(result):
    """The lines of standard error; each must carry the program's prefix."""
    lines = result.stderr.decode("latin-1").splitlines()
    for line in lines:
        if not line.startswith("tillwire:"):
            raise AssertionError("a line without the prefix: %r in %r" % (line, result.stderr))
    return lines


def findings(stdout):
    """--check's findings: {where: {"why": ..., "used": ..., "write": ...}}."""
    found = {}
    current = None
    for line in stdout.decode("latin-1").splitlines():
        if line.startswith("setting: "):
            current = found.setdefault(line[len("setting: "):], {})
        elif current is not None and line.startswith("  ") and ": " in line:
            name, text = line.strip().split(": ", 1)
            current[name] = text
        else:
            current = None
    return found


@unittest.skipIf(on_wine(), "the Linux driver's --check and standard error")
class CheckReviewsTheConfiguration(unittest.TestCase):

    def test_mistakes_are_listed_and_the_status_is_what_a_run_ends_with(self):
        # (what, [Communication] lines, [Ports] COM1 value after the device,
        #  more text, {where: what to write}, exit status of --check and of a run)
        cases = [
            ("a first hour's mistakes", "Baud=9600\r\nRetry=5\r\n", " ; the till", "", {
                "[Communication] Baud=9600": "Baud=4 (9600 bit/s)",
                "[Communication] Retry=5": "Retry=100",
                "[Ports] COM1={device} ; the till": "COM1={device}" + COMMENT,
            }, 3),
            ("Retry too short to read an answer", "Baud=4\r\nRetry=5\r\n", "", "", {
                "[Communication] Retry=5": "Retry=100",
            }, 4),
            ("mistakes the run survives", "Baud=4\r\nRetry=100\r\n", "",
             "[Answer]\r\nSameFile=yes\r\n[Comunication]\r\nBaud=4\r\n[Http]\r\nListen=127.0.0.1:8080\r\n", {
                 "[Answer] SameFile=yes": "SameFile=1 (1: answers go back into the command file)",
                 "section [Comunication]": "[Communication]",
             }, 0),
            ("no mistake", "Baud=4\r\nRetry=100\r\n", "", "", {}, 0),
        ]
        for what, communication, after_device, more, expected, code in cases:
            with self.subTest(what), Emulator() as ecr, DriverFolder() as folder:
                text = ("[Communication]\r\nPort=1\r\n" + communication + "[Ports]\r\nCOM1=" + ecr.port +
                        after_device + "\r\n" + more)
                folder.write_program_file("Tillwire.ini", text.encode())
                check = folder.run("--check")
                self.assertEqual(check.returncode, code, check)
                found = findings(check.stdout)
                want = {where.format(device=ecr.port): fix.format(device=ecr.port)
                        for where, fix in expected.items()}
                self.assertEqual({where: f.get("write") for where, f in found.items()}, want, check.stdout)
                for where, finding in found.items():
                    self.assertTrue(finding.get("why") and finding.get("used"), (where, finding))
                if not expected:
                    self.assertIn(b"settings: nothing looks mistaken", check.stdout)
                self.assertNotIn("rx command", ecr.log(), "the check sends no command")

                # A run with the same configuration ends the same way.
                folder.write_work_file("cash.inp", LINE)
                run = folder.run("cash.inp")
                self.assertEqual(run.returncode, code, run)
                lines = stderr_lines(run)
                if code:
                    self.assertEqual(lines[0], "tillwire: " + harness.MESSAGES[code])
                    self.assertTrue(all(line.startswith("tillwire:   ") for line in lines[1:]), lines)
                if code == 4:
                    self.assertIn("Retry=5 in [Communication] is too short to read an answer at 9600 bit/s",
                                  lines[1])
                    self.assertTrue(lines[1].endswith("write Retry=100"), lines)

    def test_the_values_used_are_the_ones_the_driver_reports(self):
        # --check's "port:" line shows the speed the driver sets; the finding
        # for Baud says the same.
        with DriverFolder() as folder:
            folder.write_program_file("Tillwire.ini",
                                      b"[Communication]\r\nBaud=9600\r\n[Ports]\r\nCOM1=/dev/tillwire-none\r\n")
            check = folder.run("--check")
            self.assertEqual(check.returncode, 3, check)
            self.assertEqual(findings(check.stdout)["[Communication] Baud=9600"]["used"], "23040000 bit/s")
            self.assertIn(b", 23040000 bit/s", check.stdout)


@unittest.skipIf(on_wine(), "the Linux driver's standard error")
class MessagesSayWhichFileAndWhy(unittest.TestCase):

    def setUp(self):
        self.folder = DriverFolder()
        # Nothing here reaches a port: no run gets past its first line.
        self.folder.write_ini(communication={"Port": 1}, ports={"COM1": "/dev/tillwire-none"})

    def tearDown(self):
        self.folder.__exit__(None, None, None)

    def test_code_1_says_why_the_file_cannot_be_used(self):
        cases = [
            ("empty.inp", b"", "empty.inp is empty"),
            ("picture.inp", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
             'the first line of picture.inp, "\\x89PNG", has no address field'),
            ("note.inp", b"Please print the receipt\r\n", "has no address field"),
            ("address.inp", b"S,one,_;3;12.50;1\r\n", 'the ECR address in the first line of address.inp, "one", '
                                                     'is not a whole number'),
            ("blank.inp", b"  \r\n" + LINE, "the first line of blank.inp is blank"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                path = self.folder.write_work_file(name, data)
                result = self.folder.run(name)
                self.assertEqual(result.returncode, 1, result)
                lines = stderr_lines(result)
                self.assertEqual(lines[0], "tillwire: " + harness.MESSAGES[1])
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[1].startswith("tillwire:   "), lines)
                self.assertIn(reason, lines[1])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, "the file is left as it was")

    def test_code_1_for_a_file_that_is_no_regular_file_gives_the_system_s_reason(self):
        os.mkfifo(os.path.join(self.folder.work_dir, "pipe.inp"))
        result = self.folder.run("pipe.inp")
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(stderr_lines(result),
                         ["tillwire: " + harness.MESSAGES[1],
                          "tillwire:   cannot read pipe.inp: not a regular file but a FIFO"])

    def test_code_5_lists_the_names_tried_in_order(self):
        program = self.folder.program_dir + "/"
        cases = [
            (["missing.inp", "other.inp"], None,
             ["missing.inp", "other.inp", program + "missing.inp", program + "other.inp", "CASHFILE.INP",
              program + "CASHFILE.INP"]),
            ([], "sale.inp", ["sale.inp", program + "sale.inp"]),
        ]
        os.makedirs(os.path.join(self.folder.work_dir, "folder.inp"))  # a folder is no command file
        cases.append((["folder.inp"], None,
                      ["folder.inp", program + "folder.inp", "CASHFILE.INP", program + "CASHFILE.INP"]))
        for parameters, default_file, names in cases:
            with self.subTest(parameters=parameters, default_file=default_file):
                answer = {"DefaultFile": default_file} if default_file else None
                self.folder.write_ini(communication={"Port": 1}, answer=answer,
                                      ports={"COM1": "/dev/tillwire-none"})
                result = self.folder.run(*parameters)
                self.assertEqual(result.returncode, harness.EXIT_WRONG_PARAMETERS, result)
                self.assertEqual(stderr_lines(result),
                                 ["tillwire: " + harness.WRONG_PARAMETERS,
                                  "tillwire:   no command file found; the names tried, in order:"] +
                                 ["tillwire:     " + name for name in names])

    def test_code_3_details_carry_the_prefix_on_every_line(self):
        self.folder.write_work_file("cash.inp", LINE)
        result = self.folder.run("cash.inp")
        self.assertEqual(result.returncode, 3, result)
        lines = stderr_lines(result)
        self.assertEqual(lines[0], "tillwire: " + harness.MESSAGES[3])
        self.assertIn("tillwire:   device: /dev/tillwire-none", lines)
        self.assertIn("tillwire:   reason: No such file or directory", lines)


if __name__ == "__main__":
    unittest.main()
