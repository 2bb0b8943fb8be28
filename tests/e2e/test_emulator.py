"""The ECR emulator on its own: a small client plays the driver's part over
the pseudo-terminal and checks what the ECR answers, executes and records."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import ACK, Client, Emulator, answer_body, check_code, command_frame, emulator_program, wake  # noqa: E402

SALE = b"L;;3;12;1"


class CheckCodeHelper(unittest.TestCase):
    # The tests below judge the emulator's frames with this independent check
    # code; known vectors keep it honest.
    def test_known_vectors(self):
        for data, code in ((b"abc", (0xBC, 0x3C)), (b"123456789", (0xA8, 0x29)), (b"", (0, 0)),
                           (b"C;;;;;;\r", (0xF8, 0xCD))):
            self.assertEqual(check_code(data), code, data)


class CommandLine(unittest.TestCase):

    def test_help(self):
        result = subprocess.run([emulator_program(), "--help"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for option in (b"--address", b"--refuse", b"--lose-answer", b"--corrupt-answer", b"--noise",
                       b"--idle-timeout", b"--link", b"--journal", b"--receipt", b"--die-after",
                       b"SIGUSR1"):
            self.assertIn(option, result.stdout)

    def test_bad_options_are_refused_before_anything_starts(self):
        cases = (["--address"], ["--address", "x1"], ["--address", "40000"], ["--refuse", "0"],
                 ["--noise", "101"], ["--busy", "-5"], ["--die-after", "0"], ["--idle-timeout", "soon"],
                 ["--frobnicate"], ["stray"])
        for args in cases:
            with self.subTest(args=args):
                result = subprocess.run([emulator_program()] + args, capture_output=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"ecr-emulator: ", result.stderr)

    def test_link_is_made_and_removed_and_never_overwrites_a_file(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ecr")
            with Emulator(link=link) as ecr:
                self.assertEqual(os.readlink(link), ecr.port)
                self.assertEqual(ecr.stop(), 0)
                self.assertIn("stop signal", ecr.log())
            self.assertFalse(os.path.lexists(link))

            precious = os.path.join(folder, "precious")
            with open(precious, "w") as f:
                f.write("keep me")
            result = subprocess.run([emulator_program(), "--link", precious], capture_output=True, timeout=10)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"not a symbolic link", result.stderr)
            with open(precious) as f:
                self.assertEqual(f.read(), "keep me")

    def test_stops_by_itself_when_idle(self):
        with Emulator(idle_timeout=0.3) as ecr:
            ecr.process.wait(timeout=10)
            self.assertEqual(ecr.stop(), 0)
            self.assertIn("no input for", ecr.log())


class Answers(unittest.TestCase):

    def test_status_answer_to_its_own_address_only(self):
        cases = (({}, 1, b"XY 0042;417;0"),
                 ({"address": 42, "series": "AB 1234", "status": 7}, 42, b"AB 1234;7;0"),
                 ({"address": 123}, 123, b"XY 0042;417;0"))
        for options, address, body in cases:
            with self.subTest(options=options), Emulator(**options) as ecr, Client(ecr.port) as client:
                client.send(wake())
                raw = client.ask_status(address)
                self.assertEqual(raw[:1], b"\n")  # LF as the lead byte
                self.assertEqual(answer_body(raw), body)
                self.assertEqual(client.ask_status(address + 1, ecr.handled("not this ECR")), b"")

    def test_answers_at_the_line_speed_the_driver_set(self):
        # 17 bytes at 2400 bit/s need 70.8 ms on a real line: never less,
        # whether the bytes are handed over one by one or in groups.
        for burst in (1, 8):
            with self.subTest(burst=burst), Emulator(extra=["--burst", str(burst)]) as ecr, \
                    Client(ecr.port, speed=2400) as client:
                started = time.monotonic()
                raw = client.ask_status(1)
                self.assertEqual(answer_body(raw), b"XY 0042;417;0")
                self.assertGreaterEqual(time.monotonic() - started, 17 * 10 / 2400)
                ecr.stop()
                self.assertEqual(ecr.summary["sent"], 17)
                self.assertAlmostEqual(ecr.summary["line_seconds"], 17 * 10 / 2400, places=4)
                self.assertIn("line speed 2400", ecr.log())


class Commands(unittest.TestCase):

    def test_executes_a_good_frame_and_ignores_a_bad_one(self):
        with Emulator() as ecr, Client(ecr.port) as client:
            self.assertEqual(answer_body(client.run_command(b"l;;3;12;1")), b"XY 0042;417;0")
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;418;1")
            client.run_command(b"X;THANK YOU", spoil=True)
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;418;1")
            # Not selected (another address was): not executed either.
            client.send(wake())
            client.ask_status(2, ecr.handled("not this ECR"))
            client.send(command_frame(b"X;NOBODY"))
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;418;1")
            self.assertEqual(ecr.journal(), [(1, "L;;3;12;1", 417, 418)])
            self.assertIn("bad check code", ecr.log())
            self.assertIn("while not selected", ecr.log())

    def test_journal_escapes_bytes_outside_printable_ascii(self):
        with Emulator() as ecr, Client(ecr.port) as client:
            client.run_command(b"X;A\tB\\\xe9")
            client.ask_status()
            self.assertEqual(ecr.journal(), [(1, "X;A\\x09B\\\\\\xE9", 417, 418)])

    def test_refused_frame_and_its_repetitions_are_not_executed(self):
        with Emulator(refuse=[2]) as ecr, Client(ecr.port) as client:
            for body in (b"L;;1;1;1", b"X;THANK YOU", b"X;THANK YOU", b"X;OTHER", b"X;THANK YOU"):
                client.run_command(body)
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;419;2")
            self.assertEqual([entry[:2] for entry in ecr.journal()], [(1, "L;;1;1;1"), (4, "X;OTHER")])
            ecr.stop()
            self.assertEqual(ecr.summary["refused"], 3)

    def test_lost_answer_keeps_it_silent_until_the_next_wake_up(self):
        with Emulator(lose_answer=[1]) as ecr, Client(ecr.port) as client:
            client.run_command(SALE)
            for _ in range(2):
                self.assertEqual(client.ask_status(handled=ecr.handled("answer lost")), b"")
            client.send(wake())
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;418;1")
            self.assertEqual(len(ecr.journal()), 1)

    def test_corrupted_check_code_on_the_first_answer_only(self):
        with Emulator(corrupt_answer=[1]) as ecr, Client(ecr.port) as client:
            client.run_command(SALE)
            spoilt = client.ask_status()
            self.assertEqual(spoilt[1:-2], b"XY 0042;418;1\r")
            self.assertIsNone(answer_body(spoilt))
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;418;1")
            self.assertEqual(len(ecr.journal()), 1)

    def test_busy_ecr_ignores_selects_for_a_while(self):
        # A busy time no slow machine can outlast; that the ECR answers again
        # when it is over is a unit test of the ECR model (no clock involved).
        with Emulator(busy_ms=600000) as ecr, Client(ecr.port) as client:
            client.run_command(SALE)
            self.assertEqual(client.ask_status(handled=ecr.handled("busy for")), b"")
            self.assertEqual(len(ecr.journal()), 1)

    def test_silent_ecr_neither_answers_nor_executes(self):
        with Emulator(silent=True) as ecr, Client(ecr.port) as client:
            self.assertEqual(client.run_command(SALE, handled=ecr.handled("select 01: silent")), b"")
            self.assertEqual(client.ask_status(handled=ecr.handled("select 01: silent")), b"")
            self.assertTrue(ecr.wait_for_log("silent, not executed"))
            self.assertEqual(ecr.journal(), [])

    def test_dies_after_its_frame_and_answers_again_after_sigusr1(self):
        with Emulator(die_after=2) as ecr, Client(ecr.port) as client:
            client.run_command(b"L;;1;1;1")
            self.assertEqual(answer_body(client.run_command(SALE)), b"XY 0042;418;1")
            self.assertTrue(ecr.wait_for_log("dead after command frame 2"))
            self.assertIn("ITEM 3", ecr.receipt())  # frame 2 went through as usual
            # Nothing answers: the poll after the frame, a wake-up and select,
            # a whole transaction; the terminal stays open all the while.
            self.assertEqual(client.ask_status(handled=ecr.handled("select 01: switched off")), b"")
            self.assertEqual(client.run_command(b"X;NOBODY", handled=ecr.handled("select 01: switched off")),
                             b"")
            self.assertTrue(ecr.wait_for_log("switched off, not executed"))
            self.assertEqual(len(ecr.journal()), 2)
            self.assertEqual(ecr.process.poll(), None)

            ecr.revive()
            self.assertTrue(ecr.wait_for_log("switched on again (SIGUSR1)"))
            client.send(wake())
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;419;2")
            client.run_command(b"X;AGAIN")
            self.assertEqual(answer_body(client.ask_status()), b"XY 0042;420;3")
            self.assertEqual([entry[:2] for entry in ecr.journal()],
                             [(1, "L;;1;1;1"), (2, "L;;3;12;1"), (3, "X;AGAIN")])
            ecr.stop()
            self.assertEqual(ecr.summary["executed"], 3)

    def test_noise_comes_before_answers_without_cr_and_repeats_with_its_seed(self):
        def noisy_answers(seed):
            with Emulator(noise=100, seed=seed) as ecr, Client(ecr.port) as client:
                client.send(wake())
                return [client.ask_status() for _ in range(5)]

        first = noisy_answers(7)
        self.assertEqual(first, noisy_answers(7))
        self.assertNotEqual(first, noisy_answers(8))
        for raw in first:
            frame_start = raw.index(b"\nXY 0042;417;0\r")
            self.assertTrue(1 <= frame_start <= 4, raw)
            self.assertNotIn(b"\r", raw[:frame_start])
            self.assertEqual(answer_body(raw[frame_start:]), b"XY 0042;417;0")

    def test_receipt_renders_the_executed_commands(self):
        with Emulator() as ecr, Client(ecr.port) as client:
            for body in (b"X;TILLWIRE TEST PRINT", b"L;;1;1;1", b"L;;2;2;2", b"E;7", b"L;;5;10;1", b"C;;;;;;",
                         b"F;;;;;;", b"I;1;1900", b"Q;ODD"):
                client.run_command(body)
            client.ask_status()
            lines = [" ".join(line.split()) for line in ecr.receipt().splitlines()]
        for expected in ("FISCAL SERIES XY 0042", "TILLWIRE TEST PRINT", "ITEM 1", "ITEM 2",
                         "*** RECEIPT CANCELLED ***", "DAILY CLOSING (Z REPORT)", "? Q;ODD"):
            self.assertIn(expected, lines)
        for expected in ("2 x 2.00 4.00", "TOTAL 5.00", "PAID 7.00", "CHANGE 2.00", "CASH IN/OUT 1 1900.00"):
            self.assertIn(expected, lines)


if __name__ == "__main__":
    unittest.main()
