"""An ECR that answers every select late (a register busy printing) gets
selected again before it has answered, and its answers queue up on the line.
The real driver against the emulator's --late option, with refused, lost and
corrupted answers mixed in: no line is executed twice, and a line the ECR
executed comes back Ok."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402


class LateEcr(unittest.TestCase):
    CASES = [
        # late ms, emulator faults, Retry, RetryCmd
        (200, {}, 30, 6),
        (150, {"refuse": (1,)}, 100, 6),
        (400, {"lose_answer": (2,), "corrupt_answer": (3,)}, 30, 3),
        (50, {"refuse": (2,), "lose_answer": (1,), "corrupt_answer": (2,)}, 20, 1),
        (1000, {"lose_answer": (1,)}, 40, 2),
    ]

    @unittest.skipIf(on_wine(), "Linux driver; the exchange is the same code")
    def test_late_answers(self):
        lines = b"".join(b"F,1,_ __;LATE %d\r\n" % n for n in range(1, 4))
        for late, faults, retry, retry_cmd in self.CASES:
            with self.subTest(late=late, faults=faults, retry=retry, retry_cmd=retry_cmd), \
                    Emulator(status=417, extra=["--late", str(late)], **faults) as ecr, DriverFolder() as folder:
                configure_driver(folder, ecr, communication={"Retry": retry, "RetryCmd": retry_cmd, "Baud": 4})
                folder.write_work_file("cash.inp", lines)
                result = folder.run("cash.inp", timeout=600)
                self.assertEqual(result.returncode, 0, result)
                answers = folder.read_work_file("cash.inp").split(b"\r\n")
                executed = [body for _, body, _, _ in ecr.journal()]
                for n in range(1, 4):
                    times = executed.count("F;LATE %d" % n)
                    self.assertLessEqual(times, 1, "line %d executed %d times" % (n, times))
                    self.assertEqual(b" Ok;" in answers[n - 1], times == 1, answers[n - 1])


if __name__ == "__main__":
    unittest.main()
