"""tools/check-pe against real programs: the x86_64 build's files with
baselines made for the test. It passes when every import is listed at or
below the floor, and fails, naming the culprit, on an import the baseline
lacks, on an entry newer than XP SP3 and on a release it does not know."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CHECK_PE = os.path.join(harness.SOURCE_DIR, "tools", "check-pe")


@unittest.skipUnless(harness.on_wine(), "needs the Windows build")
class CheckPe(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        listed = subprocess.run([CHECK_PE, "--list", harness.DIST_DIR], capture_output=True, text=True,
                                timeout=120)
        assert listed.returncode == 0, listed.stdout + listed.stderr
        cls.imports = sorted({tuple(line.split()[:2]) for line in listed.stdout.splitlines()})

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tillwire-check-pe-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def check(self, entries):
        """Runs check-pe with a baseline of (dll, function, release) lines."""
        baseline = os.path.join(self.dir, "baseline.txt")
        with open(baseline, "w") as f:
            f.write("# made by the test\n")
            f.writelines("%s %s %s\n" % entry for entry in entries)
        return subprocess.run([CHECK_PE, "--baseline", baseline, harness.DIST_DIR], capture_output=True,
                              text=True, timeout=120)

    def test_every_import_listed_passes(self):
        self.assertGreater(len(self.imports), 50)
        result = self.check([(dll, function, "XP") for dll, function in self.imports])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn("BAD", result.stdout)

    def test_baselines_that_must_fail(self):
        full = [(dll, function, "XP") for dll, function in self.imports]
        dropped = full[len(full) // 2]
        cases = [
            # (what, baseline, text the report must hold)
            ("an import the baseline lacks", [e for e in full if e != dropped],
             "new import %s %s" % dropped[:2]),
            ("an entry newer than the floor", full[:-1] + [full[-1][:2] + ("Vista",)],
             "%s needs Windows Vista, newer than the floor" % full[-1][1]),
            ("a release it does not know", full[:-1] + [full[-1][:2] + ("XP3",)],
             "unknown Windows release 'XP3'"),
        ]
        for what, entries, expected in cases:
            with self.subTest(what):
                result = self.check(entries)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
