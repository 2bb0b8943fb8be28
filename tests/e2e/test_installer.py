"""The Windows installer, end to end: the NSIS installer that CPack makes for
the x86_64 programs is installed silently under wine64 into a folder of our
choice, the installed Setup is started and saves a configuration there, and
the silent uninstaller then removes the programs and the Start-menu entries
but keeps the shop's data (Tillwire.ini and the batch journals).

The test runs in a Wine prefix of its own, so that no other test's
installation or Start-menu entry can be taken for ours."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CAPTION = "Tillwire 2.9.6 Setup by Kestrava Software Development"
BINARY_DIR = os.environ.get("TILLWIRE_BINARY_DIR", os.path.join(harness.SOURCE_DIR, "build", "win64"))
CPACK = os.environ.get("TILLWIRE_CPACK", "cpack")
SCREENSHOTS = os.environ.get("TILLWIRE_SCREENSHOT_DIR")

PROGRAM_FILES = ["Setup.exe", "TillwireDOS.dat", "TillwireWIN32.dat", "print.dat", "Manual Utilizator.htm"]
# Start-menu entry -> the file it starts.
SHORTCUTS = {"Tillwire Setup.lnk": "Setup.exe", "Tillwire User Manual.lnk": "Manual Utilizator.htm",
             "Uninstall.lnk": "Uninstall.exe"}


# The entry in "Add or remove programs", as Wine's registry file writes it.
UNINSTALL_KEY = "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Tillwire]"


def windows_path(path):
    """The path as Windows programs under Wine see it (drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


def contains_text(data, text):
    """A shortcut keeps its target's path in ANSI or UTF-16 text."""
    return text.encode("latin-1") in data or text.encode("utf-16-le") in data


@unittest.skipUnless(harness.on_wine(), "the installer is a Windows program")
class Installer(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tillwire-installer-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # A blank in the folder name catches unquoted paths in the script.
        self.install_dir = os.path.join(self.root, "Shop Till", "Tillwire")
        self.prefix = os.path.join(self.root, "wineprefix")
        self.display = harness.VirtualDisplay().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.addCleanup(self.stop_wine)
        self.installer = self.make_installer()

    def env(self):
        # winemenubuilder would copy the Start-menu entries into this
        # machine's own desktop menu.
        return harness.wine_env(WINEPREFIX=self.prefix, WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
                                **self.display.env())

    def stop_wine(self):
        for args in (["-k"], ["-w"]):
            subprocess.run([harness.WINESERVER] + args, capture_output=True, timeout=60, env=self.env())

    def wait_for_wine(self):
        """Waits until every program in our prefix has ended."""
        subprocess.run([harness.WINESERVER, "-w"], capture_output=True, timeout=300, env=self.env())

    def wine(self, *args, cwd=None, timeout=300):
        return subprocess.run([harness.WINE_RUN] + list(args), cwd=cwd or self.root, capture_output=True,
                              timeout=timeout, env=self.env())

    def make_installer(self):
        """Packs the built programs into a fresh installer in our folder."""
        config = os.path.join(BINARY_DIR, "CPackConfig.cmake")
        if not os.path.exists(config) or not os.path.exists(os.path.join(harness.DIST_DIR, "Setup.exe")):
            self.skipTest("the win64 build is not there: " + BINARY_DIR)
        out = os.path.join(self.root, "package")
        made = subprocess.run([CPACK, "-G", "NSIS", "--config", config, "-B", out],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        found = glob.glob(os.path.join(out, "Tillwire-*-win64.exe"))
        self.assertEqual(len(found), 1, os.listdir(out))
        return found[0]

    def shortcuts(self):
        """{name: path} of our Start-menu entries anywhere in the prefix."""
        found = {}
        for folder, _, files in os.walk(os.path.join(self.prefix, "drive_c")):
            for name in files:
                if name in SHORTCUTS and "Start Menu" in folder:
                    found[name] = os.path.join(folder, name)
        return found

    def registry(self):
        """The machine part of the prefix's registry, as text."""
        self.stop_wine()  # the wineserver writes the registry out as it ends
        with open(os.path.join(self.prefix, "system.reg"), encoding="latin-1") as f:
            return f.read()

    def read(self, name):
        with open(os.path.join(self.install_dir, name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(os.path.join(self.install_dir, name), "wb") as f:
            f.write(data)

    def setup_saves_in_the_installed_folder(self):
        """Starts the installed Setup as its Start-menu entry does (in the
        install folder), presses Save and Yes, then closes it."""
        process = subprocess.Popen([harness.WINE_RUN, os.path.join(self.install_dir, "Setup.exe")],
                                   cwd=self.install_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=self.env())
        self.addCleanup(harness.kill_quietly, process)
        windows = self.display.wait_window(CAPTION, timeout=120)
        self.assertTrue(windows, "the installed Setup showed no window")
        time.sleep(0.5)  # let the first paint settle before the picture
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.display.screenshot(os.path.join(SCREENSHOTS, "installed-setup.png"))
        for keys, box in ((["Return"], "Confirm"), (["Escape"], "Confirm")):
            self.display.xdotool("windowfocus", "--sync", windows[0])
            self.display.xdotool("key", "--delay", "150", *keys)
            boxes = self.display.wait_window(box, timeout=60)
            self.assertTrue(boxes, "no %r box after %s" % (box, keys))
            self.display.xdotool("windowfocus", "--sync", boxes[0])
            self.display.xdotool("key", "Return")  # Yes
            if keys == ["Return"]:
                deadline = time.time() + 60
                while not os.path.exists(os.path.join(self.install_dir, "Tillwire.exe")):
                    self.assertLess(time.time(), deadline, "Save wrote no Tillwire.exe")
                    time.sleep(0.2)
        self.assertEqual(process.wait(timeout=60), 0)

    def test_silent_install_setup_and_silent_uninstall(self):
        # /D= takes the rest of the command line as it stands, blanks and all,
        # and must not be quoted; Wine quotes an argument with a blank, so the
        # folder goes in as words that Wine joins with single blanks.
        folder_words = ("/D=" + windows_path(self.install_dir)).split(" ")
        installed = self.wine(self.installer, "/S", *folder_words)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.wait_for_wine()

        # The programs, byte for byte as built, and the uninstaller.
        for name in PROGRAM_FILES:
            with open(os.path.join(harness.DIST_DIR, name), "rb") as f:
                self.assertEqual(self.read(name), f.read(), name)
        self.assertTrue(os.path.exists(os.path.join(self.install_dir, "Uninstall.exe")))
        self.assertTrue(UNINSTALL_KEY in self.registry(), "no uninstall entry in the registry")

        # The Start-menu entries, each pointing at its file in our folder.
        shortcuts = self.shortcuts()
        self.assertEqual(sorted(shortcuts), sorted(SHORTCUTS))
        for name, path in shortcuts.items():
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(contains_text(data, SHORTCUTS[name]), name)
            self.assertTrue(contains_text(data, "Shop Till"), "%s does not point into the install folder" % name)

        # The installed Setup runs and may write beside itself.
        self.setup_saves_in_the_installed_folder()
        ini = self.read("Tillwire.ini")
        self.assertIn(b"[Communication]", ini)
        self.assertEqual(self.read("Tillwire.exe"), self.read("TillwireWIN32.dat"))

        # The shop's data, and a temporary file the answer writer left.
        journal = b"2026-12-16 10:00:00 line 1 Ok\r\n"
        self.write("Tillwire-20261216.journal", journal)
        self.write(".tillwire-answer.tmp", b"partial answer")

        uninstaller = os.path.join(self.install_dir, "Uninstall.exe")
        uninstalled = self.wine(uninstaller, "/S", cwd=self.root)
        self.assertEqual(uninstalled.returncode, 0, uninstalled.stderr)
        # The uninstaller runs on from a copy of itself: wait for it to end.
        self.wait_for_wine()

        left = sorted(os.listdir(self.install_dir))
        self.assertEqual(left, ["Tillwire-20261216.journal", "Tillwire.ini"])
        self.assertEqual(self.read("Tillwire.ini"), ini)
        self.assertEqual(self.read("Tillwire-20261216.journal"), journal)
        self.assertEqual(self.shortcuts(), {})
        self.assertFalse(UNINSTALL_KEY in self.registry(), "the uninstall entry is still in the registry")


if __name__ == "__main__":
    unittest.main()
