"""TillwireWatch.exe under wine64 against the Linux emulator: a command file
dropped into the inbox is printed once, answered and moved to Done; the icon
sits in Wine's notification area; the end of the session, and Exit from the
icon's menu, stop the watcher after the line in flight, and the next start
finishes the batch without printing a line twice; a second watcher on the
same folder says so and ends.

Set TILLWIRE_SCREENSHOT_DIR to keep pictures of the notification area."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator, configure_driver  # noqa: E402
from harness import (DIST_DIR, WINE_RUN, DriverFolder, VirtualDisplay, kill_quietly, on_wine,  # noqa: E402
                     wait_for, wine_env, wine_stop)

SCREENSHOTS = os.environ.get("TILLWIRE_SCREENSHOT_DIR")
LINES = 6
BATCH = b"".join(b"F,1,_ __;ITEM %d\r\n" % n for n in range(1, LINES + 1))
# Every line executed once, in order, from the emulator's first status 417.
EXPECTED = b"".join(b"F,1,%d Ok;ITEM %d\r\n" % (416 + n, n) for n in range(1, LINES + 1))
BODIES = ["F;ITEM %d" % n for n in range(1, LINES + 1)]
BUSY_EXIT = 3


def commands_executed(ecr):
    return len(re.findall(r"rx command #\d+ .*executed", ecr.log()))


@unittest.skipUnless(on_wine(), "TillwireWatch.exe runs under wine64")
class WatcherUnderWine(unittest.TestCase):

    def setUp(self):
        self.display = VirtualDisplay().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        # The watcher, Wine's desktop and its notification area end with the
        # test, before the display goes.
        self.addCleanup(wine_stop)

    def shop(self, ecr):
        """A program folder with the watcher beside its Tillwire.ini, COM3
        mapped to the emulator."""
        folder = DriverFolder()
        self.addCleanup(folder.__exit__, None, None, None)
        configure_driver(folder, ecr)
        with open(os.path.join(folder.program_dir, "Tillwire.ini"), "ab") as f:
            f.write(b"[Watch]\r\nSettleMs=300\r\n")
        shutil.copy(os.path.join(DIST_DIR, "TillwireWatch.exe"), folder.program_dir)
        folder.inbox = os.path.join(folder.program_dir, "Inbox")
        return folder

    def start(self, folder):
        """Starts the watcher from the work folder (where its trace goes)."""
        watcher = subprocess.Popen([WINE_RUN, os.path.join(folder.program_dir, "TillwireWatch.exe")],
                                   cwd=folder.work_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=wine_env(**self.display.env()))
        self.addCleanup(kill_quietly, watcher)
        return watcher

    def start_watching(self, folder):
        watcher = self.start(folder)
        wait_for(lambda: "watcher: watching" in self.trace(folder) or watcher.poll() is not None,
                 "the watcher to start", timeout=120)
        self.assertIsNone(watcher.poll(), "the watcher ended at once")
        return watcher

    def trace(self, folder):
        try:
            return folder.read_work_file("trace.log").decode("latin-1")
        except FileNotFoundError:
            return ""

    def drop(self, folder, name, data):
        """As a shop's program should: written under another name, then renamed in."""
        temporary = os.path.join(folder.program_dir, name + ".part")
        with open(temporary, "wb") as f:
            f.write(data)
        os.rename(temporary, os.path.join(folder.inbox, name))

    def listing(self, folder, sub=""):
        return sorted(os.listdir(os.path.join(folder.inbox, sub)))

    def answered(self, folder, name):
        return (os.path.exists(os.path.join(folder.inbox, "Answers", name))
                and name in self.listing(folder, "Done"))

    def end_session(self, watcher):
        """Logoff as Wine does it: WM_QUERYENDSESSION, WM_ENDSESSION."""
        subprocess.run([WINE_RUN, "wineboot", "--end-session"], env=wine_env(**self.display.env()),
                       capture_output=True, timeout=120)
        watcher.wait(timeout=60)

    def visible_window(self, *search, what):
        """The geometry ({"X": .., "Y": .., "WIDTH": .., "HEIGHT": ..}) of
        the first visible window xdotool finds, once there is one."""
        found = lambda: self.display.xdotool("search", "--onlyvisible", *search).stdout.split()
        wait_for(found, what, timeout=60)
        geometry = self.display.xdotool("getwindowgeometry", "--shell", found()[0]).stdout
        return {key: int(value) for key, value in (line.split("=", 1) for line in geometry.split())}

    def tray(self):
        """Wine's notification area (a window of its own without a taskbar)."""
        return self.visible_window("--name", "^Wine System Tray$", what="the notification area")

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.display.screenshot(os.path.join(SCREENSHOTS, name))

    def assert_printed_once(self, folder, ecr):
        with open(os.path.join(folder.inbox, "Answers", "cash.inp"), "rb") as f:
            self.assertEqual(f.read(), EXPECTED)
        with open(os.path.join(folder.inbox, "Done", "cash.inp"), "rb") as f:
            self.assertEqual(f.read(), BATCH, "the command file, moved as it was dropped")
        self.assertEqual([body for _, body, _, _ in ecr.journal()], BODIES, "each line executed once, in order")
        self.assertEqual(self.listing(folder, "Printing"), [])
        self.assertNotIn("cash.inp", self.listing(folder))

    def test_a_dropped_file_is_printed_once_and_the_end_of_the_session_stops_the_watcher(self):
        with Emulator(status=417) as ecr:
            folder = self.shop(ecr)
            watcher = self.start_watching(folder)
            self.tray()
            self.screenshot("watcher-notification-area.png")

            self.drop(folder, "cash.inp", BATCH)
            wait_for(lambda: self.answered(folder, "cash.inp"), "the answer and the file in Done", timeout=120)
            self.assert_printed_once(folder, ecr)

            self.end_session(watcher)
            self.assertIsNotNone(watcher.poll())
            self.assertIn("watcher: stopped at the end of the session", self.trace(folder))

    def test_the_end_of_the_session_mid_batch_finishes_the_line_in_flight_and_the_next_start_resumes(self):
        # A late register keeps the batch going while the session ends.
        with Emulator(status=417, extra=["--late", "300"]) as ecr:
            folder = self.shop(ecr)
            watcher = self.start_watching(folder)
            self.drop(folder, "cash.inp", BATCH)
            wait_for(lambda: commands_executed(ecr) >= 2, "command 2", timeout=120)
            self.end_session(watcher)

            self.assertIn("watcher: stopped at the end of the session", self.trace(folder))
            printed = len(ecr.journal())
            self.assertLess(printed, LINES, "the batch stopped before its end")
            self.assertEqual([body for _, body, _, _ in ecr.journal()], BODIES[:printed])
            self.assertEqual(len(self.listing(folder, "Printing")), 1, "the file stays claimed")
            self.assertEqual(self.listing(folder, "Answers"), [])
            self.assertEqual(len(glob.glob(os.path.join(folder.program_dir, "*.journal"))), 1)

            watcher = self.start_watching(folder)
            wait_for(lambda: self.answered(folder, "cash.inp"), "the resumed batch's answer", timeout=120)
            self.assert_printed_once(folder, ecr)
            # The batch is closed just after its file reached Done.
            wait_for(lambda: glob.glob(os.path.join(folder.program_dir, "*.journal")) == [], "the batch closed")
            self.end_session(watcher)

    def test_exit_in_the_icon_menu_ends_the_watcher(self):
        with Emulator(status=417) as ecr:
            folder = self.shop(ecr)
            watcher = self.start_watching(folder)
            tray = self.tray()
            # Our icon is the first in the notification area. Its menu is the
            # only window of ours that shows: "Open status page", then Exit,
            # its last item (the middle of the lower half).
            self.display.xdotool("mousemove", "--sync", str(tray["X"] + 9), str(tray["Y"] + 10))
            self.display.xdotool("click", "3")
            menu = self.visible_window("--class", "^tillwirewatch.exe$", what="the icon's menu")
            self.screenshot("watcher-menu.png")
            self.display.xdotool("mousemove", "--sync", str(menu["X"] + menu["WIDTH"] // 2),
                                 str(menu["Y"] + menu["HEIGHT"] * 3 // 4))
            self.display.xdotool("click", "1")
            self.assertEqual(watcher.wait(timeout=60), 0)
            self.assertIn("watcher: stopped", self.trace(folder))

    def test_a_second_watcher_on_the_same_folder_says_so_and_ends(self):
        with Emulator(status=417) as ecr:
            folder = self.shop(ecr)
            first = self.start_watching(folder)
            second = self.start(folder)
            boxes = self.display.wait_window("Tillwire", timeout=120)
            self.assertTrue(boxes, "no message box from the second watcher")
            self.screenshot("watcher-busy.png")
            self.display.press(boxes[0], "Return")
            self.assertEqual(second.wait(timeout=60), BUSY_EXIT)
            self.assertIn("watcher: another watcher is watching " + folder_in_windows(folder.inbox) + "\\",
                          self.trace(folder))

            # The first one still prints.
            self.drop(folder, "cash.inp", BATCH)
            wait_for(lambda: self.answered(folder, "cash.inp"), "the answer and the file in Done", timeout=120)
            self.assert_printed_once(folder, ecr)
            self.end_session(first)

    # Wine 8 shows a Unix symbolic link to a file as that file: no reparse
    # point, and opening it with FILE_FLAG_OPEN_REPARSE_POINT reaches the
    # same file as opening it plainly; moving it moves the file it leads to.
    # No Windows program can tell it from a file there (a link to a folder
    # it does show as a reparse point: see the next test). On Windows a
    # symbolic link or junction is a reparse point and is left where it is.
    # Kept as an expected failure so that a Wine that shows such links makes
    # it pass, and says so.
    @unittest.expectedFailure
    def test_a_link_dropped_into_the_inbox_is_never_followed(self):
        with Emulator(status=417) as ecr:
            folder = self.shop(ecr)
            secret = os.path.join(folder.root, "secret.inp")
            with open(secret, "wb") as f:
                f.write(b"1\r\nF,1,_ __;SECRET\r\n")
            watcher = self.start_watching(folder)
            os.symlink(secret, os.path.join(folder.inbox, "link.inp"))
            self.drop(folder, "cash.inp", BATCH)
            wait_for(lambda: self.answered(folder, "cash.inp"), "the answer and the file in Done", timeout=120)
            said = "link.inp is not printed (it is a symbolic link)"
            wait_for(lambda: said in self.trace(folder) or not os.path.exists(secret), "the link refused",
                     timeout=120)
            self.end_session(watcher)
            self.assert_printed_once(folder, ecr)
            self.assertTrue(os.path.islink(os.path.join(folder.inbox, "link.inp")), "the link left where it is")
            with open(secret, "rb") as f:
                self.assertEqual(f.read(), b"1\r\nF,1,_ __;SECRET\r\n", "the file it leads to untouched")

    def test_a_folder_of_the_watcher_that_is_a_link_keeps_it_from_starting(self):
        with Emulator(status=417) as ecr:
            folder = self.shop(ecr)
            elsewhere = os.path.join(folder.root, "elsewhere")
            os.makedirs(elsewhere)
            os.makedirs(folder.inbox)
            os.symlink(elsewhere, os.path.join(folder.inbox, "Answers"))
            watcher = self.start(folder)
            boxes = self.display.wait_window("Tillwire", timeout=120)
            self.assertTrue(boxes, "no message box")
            self.display.press(boxes[0], "Return")
            self.assertNotEqual(watcher.wait(timeout=60), 0)
            self.assertIn("symbolic link or junction; set Answers= in [Watch]", self.trace(folder))
            self.assertEqual(os.listdir(elsewhere), [], "nothing written through the link")


def folder_in_windows(path):
    """The path as the Windows programs under Wine see it (drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


if __name__ == "__main__":
    unittest.main()
