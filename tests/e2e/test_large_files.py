"""Command files far larger than a sale, under a 1 GB address-space limit:
the run ends with its answers written, or as a load failure (code 1) before
anything is sent; never with an error after a line was printed."""

import os
import resource
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DIST_DIR, DriverFolder, on_wine  # noqa: E402

FIRST = b"F,1,_ __;ONE REAL SALE\r\n"
LIMIT = 1 << 30


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def write_line_ends(path):
    with open(path, "wb") as f:
        f.write(FIRST)
        for _ in range(50):
            f.write(b"\n" * (1 << 20))


def write_long_line(path):
    with open(path, "wb") as f:
        f.write(FIRST + b"x _ __ ")
        for _ in range(100):
            f.write(b"_" * (1 << 20))
        f.write(b"\r\n")


@unittest.skipIf(on_wine(), "an address-space limit is a Linux matter here")
@unittest.skipIf("asan" in DIST_DIR, "the sanitizers reserve far more address space than the limit")
class LargeFiles(unittest.TestCase):
    def run_case(self, write, check_answer):
        with Emulator(status=1000000000000000000) as ecr, DriverFolder() as folder:
            configure_driver(folder, ecr, trace=None, communication={"Retry": 60},
                             answer={"SameFile": 0, "FilePath": "answer.out"})
            source = os.path.join(folder.work_dir, "big.inp")
            write(source)
            result = folder.run("big.inp", timeout=300, preexec_fn=limit_address_space)
            if result.returncode == 1:
                self.assertEqual(ecr.journal(), [], "a load failure sends nothing")
                return
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual([body for _, body, _, _ in ecr.journal()], ["F;ONE REAL SALE"])
            with open(os.path.join(folder.work_dir, "answer.out"), "rb") as f:
                check_answer(f)

    ANSWERED_FIRST = b"F,1,1000000000000000000 Ok;ONE REAL SALE\r\n"

    def test_fifty_megabytes_of_line_ends(self):
        def check(f):
            self.assertEqual(f.readline(), self.ANSWERED_FIRST)
            rest = f.read()
            self.assertEqual(len(rest), 2 * 50 * (1 << 20))
            self.assertEqual(rest.count(b"\r\n"), 50 * (1 << 20))
        self.run_case(write_line_ends, check)

    def test_a_hundred_megabyte_line_with_a_nineteen_digit_status(self):
        def check(f):
            self.assertEqual(f.readline(), self.ANSWERED_FIRST)
            # "_" takes the status value read last, "__" gets Er (no command),
            # and the series takes the first six underscores in a row.
            expected = b"x 1000000000000000000 Er XY0042" + b"_" * (100 * (1 << 20) - 6) + b"\r\n"
            self.assertEqual(f.read(), expected)
        self.run_case(write_long_line, check)


if __name__ == "__main__":
    unittest.main()
