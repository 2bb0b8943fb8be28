"""`tillwire --check` as the man page's first example runs it: as root, on a
machine where the service has not started yet, and as an ordinary user. It
makes nothing that outlives it (no folder, lock, journal or line record)
in any place a run may write, so the service's user can still print after
it; and its review of [Watch] and [Http] says what the watcher would meet.

The configuration is /etc/tillwire/Tillwire.ini and the root's journal place
/var/lib/tillwire, as on an installed machine, but each run sees a private
/etc and /var/lib (a mount namespace in which every other entry of them is
the machine's own): the machine's own are never touched. A test user named
after this process stands in for the service's user tillwire."""

import contextlib
import fcntl
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DIST_DIR, on_wine  # noqa: E402
from watch_rig import TestUsers, WatchShop, free_port  # noqa: E402

TEST_USER = "tw-check-%d" % os.getpid()
SALE = b"S,1,______ _ __;3;12.50;1\r\n"


def usable():
    return (not on_wine() and os.geteuid() == 0 and TestUsers.usable()
            and all(shutil.which(tool) for tool in ("unshare", "mount")))


def release_port(device):
    """A run holds its pseudo-terminal with TIOCEXCL, which the terminal
    keeps while the emulator holds its other end (a real port forgets it at
    its last close): root clears it before the next user's run."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.ioctl(fd, termios.TIOCNXCL)
    finally:
        os.close(fd)


class Machine:
    """Private /etc and /var/lib over the machine's: each a folder of links to
    the machine's entries (PAM, passwd and the rest stay readable) with
    tillwire/ of its own. Every path the driver may write is in here or in
    the lock folder, so a listing of them before and after a run tells what
    it left behind."""

    def __init__(self, user):
        self.root = tempfile.mkdtemp(prefix="tillwire-check-")
        os.chmod(self.root, 0o755)
        self.user = user
        self.folders = {}
        for name, real in (("etc", "/etc"), ("varlib", "/var/lib")):
            private = os.path.join(self.root, name)
            original = os.path.join(self.root, "machine-" + name)
            os.makedirs(private)
            os.makedirs(original)
            for entry in os.listdir(real):
                if entry != "tillwire":
                    os.symlink(os.path.join(original, entry), os.path.join(private, entry))
            self.folders[real] = (private, original)
        os.makedirs(os.path.join(self.root, "etc", "tillwire"))
        self.locks = os.path.join(self.root, "locks")
        os.makedirs(self.locks)
        os.chmod(self.locks, 0o1777)  # as /run/lock
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        uid, gid = pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid
        os.chown(self.home, uid, gid)
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        os.chown(self.work, uid, gid)
        self.spool = os.path.join(self.root, "spool")
        os.makedirs(self.spool)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_config(self, device, extra=""):
        text = ("[Communication]\r\nPort=1\r\nBaud=4\r\nRetry=100\r\n[Answer]\r\nSameFile=0\r\nFilePath=cash.out\r\n"
                "[Ports]\r\nCOM1=%s\r\n[Watch]\r\nFolder=%s\r\n%s" % (device, os.path.join(self.spool, "shop"), extra))
        with open(os.path.join(self.root, "etc", "tillwire", "Tillwire.ini"), "w", newline="") as f:
            f.write(text)

    def run(self, args, as_user=False, env=None):
        """tillwire with the private folders mounted, as root or the user."""
        mounts = []
        for real, (private, original) in self.folders.items():
            mounts.append('mount --bind %s "%s" && mount --bind "%s" %s' % (real, original, private, real))
        program = [os.path.join(DIST_DIR, "tillwire")] + list(args)
        if as_user:
            program = ["runuser", "-u", self.user, "--", "env"] + ["%s=%s" % kv for kv in (env or {}).items()] + program
        run_env = {k: v for k, v in os.environ.items() if k not in ("TILLWIRE_CONFIG", "XDG_STATE_HOME",
                                                                     "XDG_CONFIG_HOME")}
        run_env.update(HOME=self.home, TILLWIRE_LOCK_DIR=self.locks)
        if not as_user:
            run_env.update(env or {})
        command = ["unshare", "-m", "--", "sh", "-c", " && ".join(mounts) + ' && exec "$@"', "sh"] + program
        return subprocess.run(command, cwd=self.work, env=run_env, capture_output=True, timeout=120)

    def places(self):
        """Every entry in the places a run may write: the private /etc/tillwire
        and /var/lib, the spool, the user's home (its state folder), the
        work folder, the lock folder, and tillwire-* in the machine's
        /run/lock."""
        found = set()
        for top in ("etc/tillwire", "varlib", "spool", "home", "work", "locks"):
            for folder, dirs, files in os.walk(os.path.join(self.root, top)):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    if not (top == "varlib" and os.path.islink(path)):
                        found.add(os.path.relpath(path, self.root))
        if os.path.isdir("/run/lock"):
            found |= {"/run/lock/" + n for n in os.listdir("/run/lock") if n.startswith("tillwire-")}
        return found


@unittest.skipUnless(usable(), "needs root, useradd, runuser, setpriv, unshare and the Linux driver")
class CheckWritesNothing(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.users = TestUsers(TEST_USER)

    @classmethod
    def tearDownClass(cls):
        cls.users.close()

    def setUp(self):
        self.machine = Machine(TEST_USER)
        self.addCleanup(self.machine.close)

    def test_a_check_as_root_before_the_first_start_leaves_the_service_able_to_print(self):
        with Emulator() as ecr:
            os.chmod(ecr.port, 0o666)  # the test user stands in for a member of dialout
            self.machine.write_config(ecr.port)
            before = self.machine.places()
            state = os.path.join(self.machine.home, "state")
            for who, as_user, env in (("root", False, {}), ("a user", True, {"XDG_STATE_HOME": state})):
                with self.subTest(who):
                    result = self.machine.run(["--check"], as_user=as_user, env=env)
                    release_port(ecr.port)
                    self.assertEqual(self.machine.places() - before, set(), "left behind\n" +
                                     result.stdout.decode(errors="replace"))
                    self.assertEqual(result.returncode, 0, result)
                    self.assertIn(b"ECR: address 1, fiscal series", result.stdout)
                    self.assertIn(b"open batches: none", result.stdout)
                    self.assertIn(b"not made by this check", result.stdout, "no line record is made")
                    place = b"/var/lib/tillwire/" if not as_user else state.encode() + b"/tillwire/"
                    self.assertIn(b"batch journals: " + place + b" (not there yet", result.stdout)

            # The service's first start: systemd makes its state folder for it
            # (StateDirectory=tillwire) and it prints as its user.
            var_lib_tillwire = os.path.join(self.machine.root, "varlib", "tillwire")
            os.makedirs(var_lib_tillwire, exist_ok=True)
            uid, gid = pwd.getpwnam(TEST_USER).pw_uid, pwd.getpwnam(TEST_USER).pw_gid
            os.chown(var_lib_tillwire, uid, gid)
            os.chmod(var_lib_tillwire, 0o700)
            command_file = os.path.join(self.machine.work, "cash.inp")
            with open(command_file, "wb") as f:
                f.write(SALE)
            os.chown(command_file, uid, gid)
            result = self.machine.run(["cash.inp"], as_user=True, env={"XDG_STATE_HOME": "/var/lib"})
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(len(ecr.journal()), 1, "the sale printed once")

            # A check while a batch is open reads it, and still writes nothing.
            os.chmod(var_lib_tillwire, 0o755)
            release_port(ecr.port)
            journal = os.path.join(var_lib_tillwire, "Tillwire-0123456789abcdef.journal")
            with open(journal, "wb"):
                pass
            before = self.machine.places()
            result = self.machine.run(["--check"])
            release_port(ecr.port)
            self.assertEqual(self.machine.places() - before, set(), result.stdout.decode(errors="replace"))
            self.assertTrue(os.path.exists(journal), "an empty journal a run would tidy away is left to the run")

    def test_the_review_of_watch_and_http_says_what_the_watcher_would_meet(self):
        uid = pwd.getpwnam(TEST_USER).pw_uid
        rootonly = os.path.join(self.machine.spool, "rootonly")
        os.makedirs(rootonly)
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        taken_port = taken.getsockname()[1]
        made = os.path.join(self.machine.home, "made", "Inbox")
        with open("/proc/self/comm") as f:
            own_name = f.read().strip()  # the program's name the system gives for this test

        with contextlib.ExitStack() as stack:
            ecr = stack.enter_context(Emulator())
            os.chmod(ecr.port, 0o666)
            watched = WatchShop(ecr.port, http_port=free_port())
            stack.callback(watched.close)
            watched.start()
            self.assertTrue(watched.running(), watched.log())
            rows = [
                # who, [Watch] and [Http] keys, the lines the check prints about them
                ("a folder the user can make", True, "Folder=%s\r\n[Http]\r\nListen=\r\n" % made,
                 ["[Watch] Folder %s/: missing; the watcher makes it and the folders in it at its start" % made,
                  "[Http] Listen=: HTTP is off"]),
                ("a folder the user cannot write", True, "Folder=%s\r\n" % rootonly,
                 ["[Watch] Folder %s/: owner root" % rootonly,
                  "  why: %s cannot write it (Permission denied): the watcher does not start" % TEST_USER]),
                ("Listen taken by another program", False, "Folder=%s\r\n[Http]\r\nListen=127.0.0.1:%d\r\n" % (
                    made, taken_port),
                 ["[Http] Listen=127.0.0.1:%d: held by %s (process %d)" % (taken_port, own_name, os.getpid()),
                  "  why: Listen= is written: the watcher of this configuration does not start while it is taken",
                  "  do: stop that program, or set another Listen= in [Http]"]),
                ("Listen held by the running watcher", False, "Folder=%s\r\n[Http]\r\nListen=127.0.0.1:%d\r\n" % (
                    watched.inbox, watched.http_port),
                 ["[Http] Listen=127.0.0.1:%d: held by the running watcher of %s/ (process %d)" % (
                     watched.http_port, watched.inbox, watched.watcher.pid)]),
            ]
            for what, as_user, keys, expected in rows:
                with self.subTest(what):
                    config = os.path.join(self.machine.work, "check.ini")
                    with open(config, "w", newline="") as f:
                        f.write("[Communication]\r\nPort=1\r\n[Ports]\r\nCOM1=%s\r\n[Watch]\r\n%s" % (
                            os.path.join(self.machine.root, "no-port"), keys))
                    os.chown(config, uid, -1)
                    before = self.machine.places()
                    result = self.machine.run(["--config", config, "--check"], as_user=as_user,
                                              env={"XDG_STATE_HOME": os.path.join(self.machine.home, "state")})
                    lines = result.stdout.decode(errors="replace").splitlines()
                    for line in expected:
                        self.assertTrue(any(seen.startswith(line) for seen in lines),
                                        "%r not in\n%s" % (line, "\n".join(lines)))
                    self.assertEqual(self.machine.places() - before, set())
                    self.assertFalse(os.path.exists(made))


if __name__ == "__main__":
    unittest.main()
