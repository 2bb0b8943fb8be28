"""tools/check-includes: this checkout keeps to the layout, and a small tree
of the same shape with one wrong include fails, naming the file, the line and
the rooms; the includes the layout allows pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TILLWIRE_SOURCE_DIR",
                            os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
CHECK = os.path.join(SOURCE_DIR, "tools", "check-includes")

# One header in each room, and a platform header in two of them.
HEADERS = [
    "common/bytes.h",
    "common/files/file_system.h",
    "common/files/platform/win32_error.h",
    "common/config/settings.h",
    "common/trace/trace.h",
    "common/link/ecr_link.h",
    "common/link/platform/line_speed.h",
    "driver/entry.h",
    "watch/watcher.h",
    "setup/setup_logic.h",
    "emulator/ecr.h",
]

# (including file, what it includes, what the check must say; None: allowed)
CASES = [
    ("common/files/file_system.cpp", "settings.h", "common/files may not include common/config"),
    ("common/config/settings.cpp", "ecr_link.h", "common/config may not include common/link"),
    ("common/config/settings.cpp", "../link/ecr_link.h", "common/config may not include common/link"),
    ("common/trace/trace.cpp", "settings.h", "common/trace may not include common/config"),
    ("common/link/ecr_link.cpp", "entry.h", "common/link may not include driver"),
    ("common/config/settings.cpp", "watcher.h", "common/config may not include watch"),
    ("common/files/file_system.cpp", "setup_logic.h", "common/files may not include setup"),
    ("driver/entry.cpp", "watcher.h", "driver may not include watch"),
    ("setup/setup_logic.cpp", "entry.h", "setup may not include driver"),
    ("driver/entry.cpp", "platform/line_speed.h", "a platform header, outside a platform/ folder"),
    ("common/link/ecr_link.cpp", "platform/line_speed.h", "a platform header, outside a platform/ folder"),
    ("common/link/platform/block_serial_win32.cpp", "ecr_link.h", None),
    ("common/link/platform/block_serial_win32.cpp", "platform/win32_error.h", None),
    ("common/link/ecr_link.cpp", "settings.h", None),
    ("common/link/ecr_link.cpp", "trace.h", None),
    ("common/config/settings.cpp", "file_system.h", None),
    ("common/files/file_system.cpp", "bytes.h", None),
    ("watch/watcher.cpp", "entry.h", None),
    ("watch/platform/main_win32.cpp", "platform/win32_error.h", None),
    ("emulator/pty_line.cpp", "platform/line_speed.h", None),
    ("driver/entry.cpp", "version.h", None),  # generated, outside the tree
]


def run_check(tree):
    return subprocess.run([sys.executable, "-B", CHECK, tree], capture_output=True, text=True, timeout=120)


class CheckIncludes(unittest.TestCase):

    def test_this_checkout_keeps_to_the_layout(self):
        result = run_check(SOURCE_DIR)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_include_against_the_table(self):
        for includer, name, complaint in CASES:
            with self.subTest(includer=includer, include=name):
                tree = tempfile.mkdtemp(prefix="tillwire-check-includes-")
                self.addCleanup(shutil.rmtree, tree, ignore_errors=True)
                for header in HEADERS:
                    os.makedirs(os.path.join(tree, os.path.dirname(header)), exist_ok=True)
                    with open(os.path.join(tree, header), "w") as f:
                        f.write('#pragma once\n#include "bytes.h"\n' if header != "common/bytes.h" else "#pragma once\n")
                path = os.path.join(tree, includer)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(f'// one include\n#include <string>\n#include "{name}"\n')
                result = run_check(tree)
                if complaint is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(f"{includer}:3: includes ", result.stdout)
                    self.assertIn(complaint, result.stdout)
                    self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)  # the line and the sum


if __name__ == "__main__":
    unittest.main()
