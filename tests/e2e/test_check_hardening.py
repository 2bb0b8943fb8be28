"""tools/check-hardening against small programs built with Debian's hardening
flags and with one of them taken back at a time: each weakness alone fails
the check and is named, the fully hardened program passes. Then this
build's own programs (without the fortify check where the build has no
_FORTIFY_SOURCE: Debug, sanitizers)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CHECK_HARDENING = os.path.join(harness.SOURCE_DIR, "tools", "check-hardening")

# A stack array (the stack protector guards this function) and a read whose
# length the compiler cannot bound, so that it stays the checked __read_chk
# (a call the compiler proves safe is folded back to the plain one).
FIXTURE = r"""
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv) {
  (void)argv;
  char line[64];
  ssize_t got = read(0, line, (size_t)argc * 16);
  if (got > 0) fwrite(line, 1, (size_t)got, stdout);
  return 0;
}
"""

HARDENED = ["-O2", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-fstack-clash-protection",
            "-fcf-protection", "-fPIE", "-pie", "-Wl,-z,relro", "-Wl,-z,now"]


class CheckHardening(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tillwire-check-hardening-")
        cls.source = os.path.join(cls.dir, "fixture.c")
        with open(cls.source, "w") as f:
            f.write(FIXTURE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def build(self, name, weakening):
        program = os.path.join(self.dir, name)
        subprocess.run(["gcc", *HARDENED, *weakening, "-o", program, self.source], check=True, timeout=120)
        return program

    def check(self, *args):
        return subprocess.run([CHECK_HARDENING, *args], capture_output=True, text=True, timeout=120)

    def test_each_missing_flag_is_named(self):
        cases = [
            # (check that must fail, flags that take it back; later flags win)
            (None, []),
            ("pie", ["-fno-PIE", "-no-pie"]),
            ("relro", ["-Wl,-z,norelro"]),
            ("bindnow", ["-Wl,-z,lazy"]),
            ("nxstack", ["-Wl,-z,execstack"]),
            ("stackprotector", ["-fno-stack-protector"]),
            ("fortify", ["-U_FORTIFY_SOURCE"]),
        ]
        for missing, weakening in cases:
            with self.subTest(missing or "hardened"):
                program = self.build("without-%s" % (missing or "nothing"), weakening)
                result = self.check(program)
                bad = [line for line in result.stdout.splitlines() if line.startswith("BAD")]
                if missing is None:
                    self.assertEqual((result.returncode, bad), (0, []), result.stdout + result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(len(bad), 1, result.stdout)
                self.assertIn(": %s: " % missing, bad[0])
                # The check left out passes the same program.
                self.assertEqual(self.check("--without", missing, program).returncode, 0)

    def test_not_an_elf_file_fails(self):
        result = self.check(self.source)
        self.assertEqual(result.returncode, 1)
        self.assertIn("fixture.c: not an ELF file", result.stdout)

    def test_this_builds_programs(self):
        programs = [os.path.join(harness.DIST_DIR, name) for name in ("tillwire", "tillwire-watch", "ecr-emulator")]
        without = [] if os.environ.get("TILLWIRE_FORTIFIED") == "1" else ["--without", "fortify"]
        result = self.check(*without, *programs)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
