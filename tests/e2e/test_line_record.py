"""The line's record is the device's, shared by every user who drives it: a
record root left (a run, then a `tillwire --check`, which keeps a record up
to date but never makes one) is taken over by another user's run
under another port name and configuration; a record that user can neither
write nor remove stops the run before anything is sent, with the file named.
The real driver against the ECR emulator; the records go to a lock folder of
the test's own (TILLWIRE_LOCK_DIR, sticky and world-writable as /run/lock).

Not under Wine: the Windows record lives in the all-users application data
folder, and users there are not ours to make."""

import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402
from watch_rig import TestUsers  # noqa: E402

SALE = b"S,1,______ _ __;3;12.50;1\r\n"
# A user of this test process alone: two runs on one machine never share it.
USER = "tw-line-%d" % os.getpid()


def give_to(user, top):
    entry = pwd.getpwnam(user)
    for folder, _, files in os.walk(top):
        os.chown(folder, entry.pw_uid, entry.pw_gid)
        for name in files:
            os.chown(os.path.join(folder, name), entry.pw_uid, entry.pw_gid)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fields(record):
    """The record's lines as a dict (its checksum line included)."""
    return dict(line.split(" ", 1) for line in record.decode().splitlines()[1:])


@unittest.skipIf(on_wine(), "the Linux driver's record")
@unittest.skipUnless(TestUsers.usable(), "needs root, useradd, runuser and setpriv")
class SharedLineRecord(unittest.TestCase):

    def setUp(self):
        self.users = TestUsers(USER)
        self.addCleanup(self.users.close)
        self.scratch = tempfile.mkdtemp(prefix="tillwire-line-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.locks = os.path.join(self.scratch, "locks")
        os.mkdir(self.locks)
        os.chmod(self.locks, 0o1777)
        self.env = dict(os.environ, TILLWIRE_LOCK_DIR=self.locks)
        self.ecr = Emulator(link=os.path.join(self.scratch, "ttyUSB4")).__enter__()
        self.addCleanup(self.ecr.__exit__, None, None, None)
        os.chmod(self.ecr.port, 0o666)  # the test user drives it too
        device = os.stat(self.ecr.port).st_rdev
        self.record = os.path.join(self.locks, "tillwire-line.%d.%d" % (os.major(device), os.minor(device)))

    def folder(self, port_number, device):
        """A configuration of its own that reaches the register under
        COM<port_number> = device."""
        folder = DriverFolder()
        self.addCleanup(folder.__exit__, None, None, None)
        folder.write_ini(communication={"Port": port_number, "Baud": 4, "Retry": 30, "RetryCmd": 3},
                         ports={"COM%d" % port_number: device})
        return folder

    def root_leaves_a_record(self):
        """Root's run makes the record, root's check then updates it."""
        folder = self.folder(3, self.ecr.link)
        folder.write_work_file("cash.inp", SALE)
        printed = folder.run("cash.inp", env=self.env, timeout=120)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        made = read(self.record)
        checked = folder.run("--check", env=self.env, timeout=120)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertNotEqual(read(self.record), made, "the check's selects are recorded")

    def run_as_user(self, folder):
        folder.write_work_file("cash.inp", SALE)
        give_to(USER, folder.root)
        uid, gid = self.users.ids(USER)
        return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--",
                               folder.program, "cash.inp"], cwd=folder.work_dir, capture_output=True,
                              timeout=120, env=self.env)

    def test_a_record_root_left_is_taken_over_by_another_users_run(self):
        self.root_leaves_a_record()
        st = os.lstat(self.record)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o666))
        self.assertEqual(fields(read(self.record))["state"], "closed")
        left_by_root = read(self.record)

        # Another user, another configuration, the device under another name.
        folder = self.folder(5, self.ecr.port)
        result = self.run_as_user(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.ecr.journal()), 2, "root's sale and the user's, each printed once")
        self.assertIn(b" Ok", folder.read_work_file("cash.inp"))
        # Rewritten in place: still root's file, now this run's record.
        self.assertEqual(os.lstat(self.record).st_uid, 0)
        record = read(self.record)
        self.assertNotEqual(record, left_by_root)
        self.assertEqual(fields(record)["state"], "closed")
        self.assertEqual(sorted(os.listdir(self.locks)), [os.path.basename(self.record)], "nothing else left")

    def test_a_record_the_user_can_neither_write_nor_remove_stops_the_run_unsent(self):
        # Someone else's, of the kind an older version or another program
        # could leave: not writable by others, in a sticky folder.
        self.root_leaves_a_record()
        os.chmod(self.record, 0o644)
        before = read(self.record)

        folder = self.folder(5, self.ecr.port)
        result = self.run_as_user(folder)
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 3, stderr)
        self.assertIn(self.record, stderr)
        self.assertEqual(len(self.ecr.journal()), 1, "nothing printed but root's sale")
        self.assertEqual(folder.read_work_file("cash.inp"), SALE, "no answer was written")
        self.assertEqual(read(self.record), before)


if __name__ == "__main__":
    unittest.main()
