"""How the Linux driver shares a serial port and says why it cannot have one:
a device this user may not open, a device that is not there, a port another
program holds by its UUCP lock file, a lock left behind by a program that is
gone; and the line speed it sets, as other programs read it back. The real
driver against the ECR emulator; every lock file goes to a folder of the
test's own (TILLWIRE_LOCK_DIR), never to /run/lock.

Not under Wine: the Windows builds keep their messages, and Wine maps the COM
ports itself."""

import contextlib
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from ecr import Emulator, configure_driver  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

SALE = b"S,1,______ _ __;3;12.50;1\r\n"
TEST_USER = "tw-port-%d" % os.getpid()
CANNOT_OPEN = "tillwire: " + harness.MESSAGES[3]


def hdb(pid):
    """A lock file's contents in HDB format: the PID in ten characters."""
    return b"%10d\n" % pid


def unused_pid():
    """A PID no process can have: beyond the largest the system hands out."""
    with open("/proc/sys/kernel/pid_max") as f:
        return int(f.read()) + 1


def give_to(user, top):
    """Hands a folder and all it holds to user."""
    entry = pwd.getpwnam(user)
    for folder, _, files in os.walk(top):
        os.chown(folder, entry.pw_uid, entry.pw_gid)
        for name in files:
            os.chown(os.path.join(folder, name), entry.pw_uid, entry.pw_gid)


class TestUser:
    """An ordinary user without the device's group, made for these tests and
    removed after them."""

    @staticmethod
    def usable():
        return os.geteuid() == 0 and all(shutil.which(tool) for tool in ("useradd", "userdel", "runuser"))

    @staticmethod
    def create():
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            subprocess.run(["useradd", "-M", TEST_USER], check=True, capture_output=True, timeout=60)

    @staticmethod
    def remove():
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            return
        subprocess.run(["userdel", TEST_USER], capture_output=True, timeout=60)


@unittest.skipIf(on_wine(), "the Linux driver's port handling")
class PortManners(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.user = TestUser.usable()
        if cls.user:
            TestUser.create()

    @classmethod
    def tearDownClass(cls):
        if cls.user:
            TestUser.remove()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tillwire-ports-")
        os.chmod(self.scratch, 0o755)  # the test user reaches the links and locks in it
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.new_lock_folder()

    def new_lock_folder(self):
        """A lock folder of its own for the next run, passed to the driver."""
        self.locks = tempfile.mkdtemp(prefix="locks-", dir=self.scratch)
        os.chmod(self.locks, 0o1777)  # as /run/lock: anyone may lock
        self.env = {"TILLWIRE_LOCK_DIR": self.locks}

    def lock_path(self, device):
        """Where other programs look for the device's lock: named after the
        device its links lead to."""
        return os.path.join(self.locks, "LCK.." + os.path.basename(os.path.realpath(device)))

    def run_driver(self, folder, as_user=False):
        command_file = folder.write_work_file("cash.inp", SALE)
        if as_user:
            give_to(TEST_USER, folder.root)
            result = subprocess.run(["runuser", "-u", TEST_USER, "--", folder.program, "cash.inp"],
                                    cwd=folder.work_dir, capture_output=True, timeout=120,
                                    env=dict(os.environ, **self.env))
        else:
            result = folder.run("cash.inp", env=self.env)
        with open(command_file, "rb") as f:
            return result, f.read()

    # Each case sets the port up in the folder, entering what it starts into
    # `stack`, and gives: the lines the driver must write after its message
    # (None for a line that depends on the machine), whether it runs as the
    # test user, and a check of what must be so after the run.

    def case_missing_device(self, folder, stack):
        device = os.path.join(self.scratch, "ttyUSB7")
        folder.write_ini(communication={"Port": 3, "Baud": 4, "Retry": 3}, ports={"COM3": device})
        return ["device: " + device, "reason: No such file or directory", None], False, None

    def case_locked_by_a_live_process(self, folder, stack):
        ecr = stack.enter_context(Emulator(link=os.path.join(self.scratch, "ttyUSB9")))
        configure_driver(folder, ecr, trace=None)
        holder = subprocess.Popen(["sleep", "600"])
        stack.callback(harness.kill_quietly, holder)
        lock = self.lock_path(ecr.link)
        with open(lock, "wb") as f:
            f.write(hdb(holder.pid))

        def check():
            self.assertEqual(ecr.journal(), [], "a locked port was used")
            with open(lock, "rb") as f:
                self.assertEqual(f.read(), hdb(holder.pid), "another program's lock was touched")

        return (["device: %s -> %s" % (ecr.link, ecr.port), "reason: Device or resource busy",
                 "in use by PID %d (sleep), lock file %s" % (holder.pid, lock)], False, check)

    def case_permission_refused(self, folder, stack):
        if not self.user:
            self.skipTest("needs root, useradd and runuser")
        try:
            group = grp.getgrnam("dialout")
        except KeyError:
            self.skipTest("no group dialout")
        master, slave = os.openpty()
        stack.callback(os.close, master)
        stack.callback(os.close, slave)
        device = os.ttyname(slave)
        os.chown(device, 0, group.gr_gid)
        os.chmod(device, 0o660)
        link = os.path.join(self.scratch, "ttyUSB9")
        os.symlink(device, link)
        stack.callback(os.unlink, link)
        folder.write_ini(communication={"Port": 3, "Baud": 4, "Retry": 3}, ports={"COM3": link})
        own_group = grp.getgrgid(pwd.getpwnam(TEST_USER).pw_gid).gr_name
        return (["device: %s -> %s" % (link, device), "reason: Permission denied",
                 "%s: crw-rw---- root dialout" % device,
                 "user %s, groups: %s" % (TEST_USER, own_group),
                 "fix: add the user to group dialout, then log in again"], True, None)

    def test_ports_that_cannot_be_had_say_why(self):
        cases = [("missing device", self.case_missing_device),
                 ("locked by a live process", self.case_locked_by_a_live_process),
                 ("permission refused", self.case_permission_refused)]
        for name, prepare in cases:
            with self.subTest(name), contextlib.ExitStack() as stack, DriverFolder() as folder:
                self.new_lock_folder()
                expected, as_user, check = prepare(folder, stack)
                locks_before = sorted(os.listdir(self.locks))
                result, command_file = self.run_driver(folder, as_user)
                lines = result.stderr.decode("latin-1").splitlines()
                self.assertEqual(result.returncode, 3, lines)
                self.assertEqual(lines[0], CANNOT_OPEN)
                self.assertEqual(len(lines), 1 + len(expected), lines)
                # Every detail line carries the prefix, indented after it.
                self.assertTrue(all(line.startswith("tillwire:   ") for line in lines[1:]), lines)
                detail = [line[len("tillwire:   "):] for line in lines[1:]]
                for want, got in zip(expected, detail):
                    if want is None:
                        self.assertIn(got, ("no USB serial devices found", "serial devices present:"))
                    else:
                        self.assertEqual(got, want)
                self.assertEqual(command_file, SALE, "an answer was written")
                self.assertEqual(sorted(os.listdir(self.locks)), locks_before, "a lock of ours is left")
                if check:
                    check()

    def test_stale_locks_are_removed_and_the_run_goes_on(self):
        for name, contents in (("a process that is gone", hdb(unused_pid())), ("no PID", b"garbage\n")):
            with self.subTest(name), Emulator(series="S") as ecr, DriverFolder() as folder:
                self.new_lock_folder()
                configure_driver(folder, ecr, trace=None)
                lock = self.lock_path(ecr.port)
                with open(lock, "wb") as f:
                    f.write(contents)
                result, answer = self.run_driver(folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(answer, b"S,1,S 417 Ok;3;12.50;1\r\n")
                self.assertFalse(os.path.lexists(lock), "the stale lock is still there")
                self.assertEqual(len(ecr.journal()), 1)

    def test_line_speed_reads_back_as_the_standard_constant(self):
        # The pty keeps the settings the driver left on it while the
        # emulator holds its end open: read as stty or minicom would.
        for baud, bits, constant in ((1, 2400, termios.B2400), (4, 9600, termios.B9600),
                                     (8, 19200, termios.B19200)):
            with self.subTest(bits=bits), Emulator() as ecr, DriverFolder() as folder:
                configure_driver(folder, ecr, communication={"Baud": baud}, trace=None)
                result, answer = self.run_driver(folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("line speed %d bit/s" % bits, ecr.log())
                fd = os.open(ecr.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    attributes = termios.tcgetattr(fd)
                finally:
                    os.close(fd)
                self.assertEqual((attributes[4], attributes[5]), (constant, constant),
                                 "input and output speed as termios constants")


if __name__ == "__main__":
    unittest.main()
