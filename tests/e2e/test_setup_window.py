"""The real Setup window, end to end: Setup.exe of the x86_64 build under
wine64 and Xvfb, driven with the keyboard as a user would (the focus starts
on Save; Tab moves to Test; Enter presses the focused button; Esc presses
Exit), with every message box answered. What Setup did is read back from
the files in its folder.

Each test starts Setup from a scratch program folder that is also its
current directory, as a shop starts it from the Start menu."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator  # noqa: E402

CAPTION = "Tillwire 2.9.6 Setup by Kestrava Software Development"
SETUP_EXE = os.path.join(harness.DIST_DIR, "Setup.exe")
WINDOWED_BUILD = b"MZ windowed build"
CONSOLE_BUILD = b"MZ console build"
SCREENSHOTS = os.environ.get("TILLWIRE_SCREENSHOT_DIR")  # keeps a picture of every failure


def ini_values(text):
    """{(section, key): value} of an ini text, names in lower case."""
    values, section = {}, ""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].lower()
        elif "=" in line:
            key, value = line.split("=", 1)
            values[(section, key.lower())] = value
    return values


class SetupSession:
    """A program folder with Setup.exe and two stand-in driver builds, and
    Setup running there on a virtual display."""

    def __init__(self, display, test):
        self.display = display
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="tillwire-setup-")
        shutil.copy(SETUP_EXE, self.dir)
        self.write("TillwireWIN32.dat", WINDOWED_BUILD)
        self.write("TillwireDOS.dat", CONSOLE_BUILD)
        self.process = None
        self.window = None

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.dir, name))

    def start(self):
        self.process = subprocess.Popen([harness.WINE_RUN, "Setup.exe"], cwd=self.dir,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=harness.wine_env(**self.display.env()))
        ids = self.display.wait_window(CAPTION, timeout=90)
        if not ids:
            self.fail("the Setup window did not appear")
        self.window = ids[0]
        time.sleep(0.5)  # FormShow has run; let the first paint settle

    def keys(self, window, *keys):
        """Gives window the keyboard focus and types keys into it."""
        self.display.xdotool("windowfocus", "--sync", window)
        self.display.xdotool("key", "--delay", "150", *keys)

    def answer(self, title, key):
        """Waits for the message box titled title and answers it with key."""
        boxes = self.display.wait_window(title, timeout=30)
        if not boxes:
            self.fail("no %r box appeared" % title)
        self.keys(boxes[0], key)
        deadline = time.time() + 20
        while self.display.wait_window(title, timeout=0.1):
            if time.time() > deadline:
                self.fail("the %r box did not take %s" % (title, key))
            time.sleep(0.2)

    def window_open(self):
        return bool(self.display.wait_window(CAPTION, timeout=1)) and self.process.poll() is None

    def close(self):
        """Esc, then Yes to the close query; Setup must end by itself."""
        self.keys(self.window, "Escape")
        self.answer("Confirm", "Return")
        self.process.wait(timeout=30)

    def fail(self, why):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.display.screenshot(os.path.join(SCREENSHOTS, "%s.png" % self.test.id().split(".")[-1]))
        self.test.fail(why)

    def cleanup(self):
        if self.process is not None:
            harness.kill_quietly(self.process)
        harness.wine_stop()  # ends the driver or a box left over after a failure
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(harness.on_wine(), "Setup is a Windows program")
class SetupWindow(unittest.TestCase):

    def setUp(self):
        self.display = harness.VirtualDisplay().__enter__()
        self.addCleanup(self.display.__exit__, None, None, None)
        self.setup = SetupSession(self.display, self)
        self.addCleanup(self.setup.cleanup)

    def save(self, answer_key):
        """Enter on the focused Save button, then answer the save question."""
        self.setup.keys(self.setup.window, "Return")
        self.setup.answer("Confirm", answer_key)

    def test_opens_with_the_defaults_and_yes_saves_them_and_installs_the_windowed_build(self):
        s = self.setup
        s.write("Tillwire.exe", b"old driver")
        s.start()
        self.save("Return")  # Yes is the box's first button
        # A save shows nothing more: the window is still open, no error box.
        self.assertFalse(self.display.wait_window("Error", timeout=2))
        self.assertTrue(s.window_open())
        self.assertEqual(s.read("Tillwire.exe"), WINDOWED_BUILD)
        saved = ini_values(s.read("Tillwire.ini").decode("latin-1"))
        self.assertEqual(saved, {
            ("communication", "port"): "1", ("communication", "baud"): "2",
            ("communication", "logicno"): "1", ("communication", "retry"): "100",
            ("communication", "retrycmd"): "5",
            ("answer", "workwithdecimals"): "0", ("answer", "sistop"): "0", ("answer", "samefile"): "1",
            ("answer", "filepath"): "TILLWIRE.OUT", ("answer", "defaultfile"): "CASHFILE.INP",
            ("answer", "exitonerror"): "0",
        })
        s.close()

    def test_stored_values_come_back_unchanged_and_choose_the_console_build(self):
        s = self.setup
        original = ("[Communication]\r\nPort=3\r\nBaud=4\r\nLogicNo=42\r\nRetry=7\r\nRetryCmd=2\r\n"
                    "[Answer]\r\nWorkWithDecimals=1\r\nSistOp=1\r\nSameFile=0\r\nFilePath=C:\\shop\\answer.out\r\n"
                    "DefaultFile=sale.inp\r\nExitOnError=1\r\n[Shop]\r\nTill=4\r\n")
        s.write("Tillwire.ini", original.encode())
        s.start()
        self.save("Return")
        self.assertEqual(s.read("Tillwire.exe"), CONSOLE_BUILD)
        saved = ini_values(s.read("Tillwire.ini").decode("latin-1"))
        self.assertEqual(saved, ini_values(original))
        s.close()

    def test_no_to_the_save_question_changes_nothing(self):
        s = self.setup
        s.write("Tillwire.exe", b"old driver")
        s.start()
        self.save("n")
        # Setup has one thread: once it has ended through the close query,
        # anything the "No" could have set off has happened.
        s.close()
        self.assertFalse(s.exists("Tillwire.ini"))
        self.assertEqual(s.read("Tillwire.exe"), b"old driver")

    def test_missing_build_shows_the_error_and_keeps_the_saved_configuration(self):
        s = self.setup
        os.remove(os.path.join(s.dir, "TillwireWIN32.dat"))
        s.start()
        self.save("Return")
        s.answer("Error", "Return")
        self.assertFalse(s.exists("Tillwire.exe"))
        self.assertEqual(ini_values(s.read("Tillwire.ini").decode("latin-1"))[("communication", "port")], "1")
        s.close()

    def test_logic_number_field_drops_letters_and_steps_with_the_arrow_keys(self):
        # The field's own key filter sits in front of the edit and of the
        # arrows that steer it: letters never reach the text, Up still steps.
        s = self.setup
        s.start()
        tabs_to_logic_number = ["Tab"] * 9  # Test, Help, Exit, port, baud, check box, file, "...", field
        s.keys(s.window, *tabs_to_logic_number, "x", "4", "z", "2", "Up")
        s.keys(s.window, "Tab", "Tab", "Tab", "Return")  # decimals, Windows version, Save
        s.answer("Confirm", "Return")
        saved = ini_values(s.read("Tillwire.ini").decode("latin-1"))
        self.assertEqual(saved[("communication", "logicno")], "43")
        s.close()

    def test_close_query_keeps_the_window_open_on_no(self):
        s = self.setup
        s.start()
        # Esc, and the Exit button (three Tabs on from Save), both ask.
        for keys in (["Escape"], ["Tab", "Tab", "Tab", "Return"]):
            s.keys(s.window, *keys)
            s.answer("Confirm", "n")
            # Still open now, and the next question proves it did not close later.
            self.assertTrue(s.window_open(), keys)
        # Alt+F4 asks the same question; Yes ends the program.
        s.keys(s.window, "alt+F4")
        s.answer("Confirm", "Return")
        self.assertEqual(s.process.wait(timeout=30), 0)

    def test_conversion_errors_are_reported_and_write_nothing(self):
        # A negative stored port stops the filling of the window at the port
        # box; the baud box then stays empty, and Save cannot convert it.
        s = self.setup
        original = b"[Communication]\r\nPort=-3\r\nBaud=4\r\n"
        s.write("Tillwire.ini", original)
        s.process = subprocess.Popen([harness.WINE_RUN, "Setup.exe"], cwd=s.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=harness.wine_env(**self.display.env()))
        s.answer("Setup", "Return")  # "'-' is not a valid integer value"
        s.window = self.display.wait_window(CAPTION, timeout=60)[0]
        self.save("Return")
        s.answer("Setup", "Return")  # "'' is not a valid integer value"
        self.assertEqual(s.read("Tillwire.ini"), original)
        self.assertFalse(s.exists("Tillwire.exe"))
        self.assertTrue(s.window_open())
        s.close()


@unittest.skipUnless(harness.on_wine(), "Setup is a Windows program")
class SetupTestPrint(unittest.TestCase):
    """Test runs the installed driver on print.dat against the ECR emulator."""

    def test_test_print_fills_in_print_dat(self):
        windowed = os.path.join(harness.DIST_DIR, "TillwireWIN32.dat")
        print_dat = os.path.join(harness.SOURCE_DIR, "shipped", "print.dat")
        emulator = os.path.join(harness.LINUX_DIST_DIR, "ecr-emulator")
        for needed in (windowed, print_dat, emulator):
            if not os.path.exists(needed):
                self.skipTest("not built: " + needed)

        with harness.VirtualDisplay() as display, Emulator() as ecr:
            s = SetupSession(display, self)
            self.addCleanup(s.cleanup)
            shutil.copy(windowed, os.path.join(s.dir, "TillwireWIN32.dat"))
            shutil.copy(print_dat, os.path.join(s.dir, "print.dat"))
            harness.wine_map_ports({"COM3": ecr.port})
            s.write("Tillwire.ini", b"[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=30\r\nRetryCmd=3\r\n")
            before = s.read("print.dat")

            s.start()
            # Save installs the windowed build as Tillwire.exe, then Test runs it.
            s.keys(s.window, "Return")
            s.answer("Confirm", "Return")
            self.assertEqual(s.read("Tillwire.exe"), s.read("TillwireWIN32.dat"))
            s.keys(s.window, "Tab", "Return")

            deadline = time.time() + 120
            while time.time() < deadline and s.read("print.dat") == before:
                time.sleep(0.5)
            after = s.read("print.dat").decode("latin-1").splitlines()
            self.assertEqual(len(after), len(before.splitlines()), after)
            for line in after:
                self.assertNotIn("__", line)
                self.assertIn(" Ok;", line)
            self.assertEqual(len(ecr.journal()), len(after))
            # The window answers again once the driver has ended.
            s.close()


if __name__ == "__main__":
    unittest.main()
