"""tools/check-pe against real programs: the x86_64 build's files with
baselines made for the test. It passes when every import is listed at or
below the floor, and fails, naming the culprit, on an import the baseline
lacks, on an entry newer than XP SP3 and on a release it does not know; and
on a program whose header lost a DEP or ASLR mark or its relocations."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CHECK_PE = os.path.join(harness.SOURCE_DIR, "tools", "check-pe")
SHIPPED = ["TillwireDOS.dat", "TillwireWIN32.dat", "Setup.exe", "TillwireWatch.exe", "print.dat",
           "Manual Utilizator.htm"]


def header_offsets(path):
    """Offsets of the file header's Characteristics, the optional header's
    DllCharacteristics and the size of the base relocation table, and
    whether the program is x86_64."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    assert head[pe:pe + 4] == b"PE\0\0", path
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    optional = pe + 24
    # The data directories follow the PE32 (0x10b) or PE32+ optional header;
    # entry 5 is the base relocation table: address, then size.
    directories = optional + (96 if struct.unpack_from("<H", head, optional)[0] == 0x10B else 112)
    return pe + 22, optional + 70, directories + 5 * 8 + 4, machine == 0x8664


def flip_bits(path, offset, set_mask=0, clear_mask=0, width="<H"):
    with open(path, "r+b") as f:
        f.seek(offset)
        value = struct.unpack(width, f.read(struct.calcsize(width)))[0]
        f.seek(offset)
        f.write(struct.pack(width, (value | set_mask) & ~clear_mask))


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

    def check(self, entries, folder=harness.DIST_DIR):
        """Runs check-pe with a baseline of (dll, function, release) lines."""
        baseline = os.path.join(self.dir, "baseline.txt")
        with open(baseline, "w") as f:
            f.write("# made by the test\n")
            f.writelines("%s %s %s\n" % entry for entry in entries)
        return subprocess.run([CHECK_PE, "--baseline", baseline, folder], capture_output=True,
                              text=True, timeout=120)

    def test_programs_without_dep_or_aslr_fail(self):
        full = [(dll, function, "XP") for dll, function in self.imports]
        characteristics, dll_characteristics, relocations_size, x86_64 = header_offsets(
            os.path.join(harness.DIST_DIR, "Setup.exe"))
        cases = [
            # (what, offset, bits set, bits cleared, width, text the report must hold)
            ("DEP mark cleared", dll_characteristics, 0, 0x0100, "<H", "Setup.exe: not marked NX_COMPAT"),
            ("ASLR mark cleared", dll_characteristics, 0, 0x0040, "<H", "Setup.exe: not marked DYNAMIC_BASE"),
            ("relocations marked stripped", characteristics, 0x0001, 0, "<H",
             "Setup.exe: base relocations stripped"),
            ("relocation table emptied", relocations_size, 0, 0xFFFFFFFF, "<I",
             "Setup.exe: base relocations stripped"),
        ]
        if x86_64:
            cases.append(("64-bit ASLR mark cleared", dll_characteristics, 0, 0x0020, "<H",
                          "Setup.exe: not marked HIGH_ENTROPY_VA"))
        for what, offset, set_mask, clear_mask, width, expected in cases:
            with self.subTest(what):
                folder = os.path.join(self.dir, what.replace(" ", "-"))
                os.mkdir(folder)
                for name in SHIPPED:
                    shutil.copy(os.path.join(harness.DIST_DIR, name), folder)
                flip_bits(os.path.join(folder, "Setup.exe"), offset, set_mask, clear_mask, width)
                result = self.check(full, folder)
                self.assertEqual(result.returncode, 1, result.stdout)
                bad = [line for line in result.stdout.splitlines() if line.startswith("BAD")]
                # Only the spoilt program, and only for that mark.
                self.assertEqual(len(bad), 1, result.stdout)
                self.assertTrue(bad[0].startswith("BAD     " + expected), result.stdout)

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
