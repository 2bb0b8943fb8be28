"""Power cuts under the Linux watcher: its folders on a file system that
keeps only what was flushed (powercut_fs.py), files dropped the careless way
(written and renamed, never flushed) and the careful way (flushed, renamed,
the folder flushed). At a chosen moment the watcher is killed and everything
unflushed is lost, whole or torn; the next start must print no line twice and
lose no line it printed: a file with a line executed is printed to its end
and answered."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DIST_DIR, kill_quietly, on_wine, wait_for  # noqa: E402
from test_watch import batch, expected_answer  # noqa: E402
from watch_rig import fsync_path  # noqa: E402

FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "powercut_fs.py")


def fuse_python():
    """An interpreter that has llfuse (Debian's python3-llfuse), or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import llfuse"], capture_output=True).returncode == 0:
            return python
    return None


def unmount_command():
    for tool in ("fusermount", "fusermount3"):
        if shutil.which(tool):
            return [tool, "-u"]
    return ["umount"]


def why_no_fuse():
    if on_wine():
        return "the Linux watcher"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: FUSE is not available here"
    if fuse_python() is None:
        return "no python3-llfuse"
    if os.geteuid() != 0 and not shutil.which("fusermount") and not shutil.which("fusermount3"):
        return "mounting FUSE needs root or fusermount"
    return None


class PowerCutFs:
    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="tillwire-powercut-")
        self.mount = os.path.join(self.base, "mnt")
        os.mkdir(self.mount)
        self.process = subprocess.Popen([fuse_python(), FS, self.mount], stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(self.base, "fs.log"), "wb"))
        line = self.process.stdout.readline()
        if line.strip() != b"mounted":
            self.close()
            raise RuntimeError("the power-cut file system did not mount")

    def cut(self, torn_seed=None):
        with open(os.path.join(self.mount, ".powercut"), "wb") as f:
            f.write(b"strict" if torn_seed is None else b"torn %d" % torn_seed)

    def close(self):
        subprocess.run(unmount_command() + [self.mount], capture_output=True)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.base, ignore_errors=True)


class CutShop:
    """A shop whose configuration, journals and folders live on the power-cut
    file system; the programs and the logs stay outside it."""

    def __init__(self, fs, name, device):
        self.root = os.path.join(fs.mount, name)
        self.logs = tempfile.mkdtemp(prefix="tillwire-powercut-logs-")
        os.mkdir(self.root)
        self.inbox = os.path.join(self.root, "Inbox")
        self.staging = os.path.join(self.root, "staging")
        os.mkdir(self.staging)
        config = os.path.join(self.root, "Tillwire.ini")
        with open(config, "w", newline="") as f:
            f.write("[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=30\r\nRetryCmd=3\r\n"
                    "[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=200\r\nRescanSeconds=1\r\n" % device)
            f.flush()
            os.fsync(f.fileno())
        for folder in (self.root, fs.mount):
            fsync_path(folder)
        self.config = config
        self.watcher = None
        self.starts = 0

    def start(self):
        with open(os.path.join(self.logs, "watch-%d.log" % self.starts), "wb") as log:
            self.watcher = subprocess.Popen([os.path.join(DIST_DIR, "tillwire-watch"), "--config", self.config],
                                            cwd=self.logs, stdout=subprocess.DEVNULL, stderr=log)
        self.starts += 1
        wait_for(lambda: os.path.isdir(os.path.join(self.inbox, "Answers")) or self.watcher.poll() is not None,
                 "the watcher to start")
        self.assert_running()

    def assert_running(self):
        if self.watcher.poll() is not None:
            raise AssertionError("the watcher ended: " + self.log())

    def log(self):
        text = b""
        for n in range(self.starts):
            with open(os.path.join(self.logs, "watch-%d.log" % n), "rb") as f:
                text += f.read()
        return text.decode(errors="replace")

    def drop(self, name, data, flush):
        part = os.path.join(self.staging, name)
        with open(part, "wb") as f:
            f.write(data)
            if flush:
                f.flush()
                os.fsync(f.fileno())
        os.rename(part, os.path.join(self.inbox, name))
        if flush:
            fsync_path(self.inbox)

    def listing(self, *parts):
        path = os.path.join(self.root, *parts)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def settled(self):
        """Nothing left to print: no file in the inbox, none claimed, no copy."""
        copies = [n for own in self.listing() if own.startswith("watch-") for n in self.listing(own, "Batches")
                  if not n.startswith(".")]
        return (not [n for n in self.listing("Inbox") if n.endswith(".inp")] and not self.listing("Inbox", "Printing")
                and not copies)

    def kill(self):
        self.watcher.kill()
        self.watcher.wait(timeout=60)

    def close(self):
        if self.watcher and self.watcher.poll() is None:
            self.watcher.send_signal(signal.SIGTERM)
            try:
                self.watcher.wait(timeout=60)
            finally:
                kill_quietly(self.watcher)
        shutil.rmtree(self.logs, ignore_errors=True)


@unittest.skipIf(why_no_fuse(), why_no_fuse() or "")
class PowerCut(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.fs = PowerCutFs()

    @classmethod
    def tearDownClass(cls):
        cls.fs.close()

    def test_a_cut_at_each_moment_prints_no_line_twice_and_loses_none_printed(self):
        moments = {
            "claimed": lambda shop, ecr: "a.inp" not in shop.listing("Inbox"),
            "line 2 printed": lambda shop, ecr: len(ecr.journal()) >= 2,
            "line 5 printed": lambda shop, ecr: len(ecr.journal()) >= 5,
            "a answered": lambda shop, ecr: "a.inp" in shop.listing("Inbox", "Answers"),
        }
        files = {"a": batch("a", 6), "b": batch("b", 4)}
        case = 0
        for flush in (False, True):
            for moment, reached in moments.items():
                for torn in (False, True):
                    case += 1
                    with self.subTest(dropper_flushes=flush, cut_after=moment, torn=torn):
                        with Emulator(status=417) as ecr:
                            shop = CutShop(self.fs, "shop%d" % case, ecr.port)
                            try:
                                self.cut_once(shop, ecr, files, flush, reached, case if torn else None)
                            finally:
                                shop.close()

    def cut_once(self, shop, ecr, files, flush, reached, torn_seed):
        shop.start()
        for name, data in files.items():
            shop.drop(name + ".inp", data, flush)
        wait_for(lambda: reached(shop, ecr) or shop.watcher.poll() is not None, "the moment of the cut")
        shop.assert_running()
        shop.kill()
        before_cut = [body for _, body, _, _ in ecr.journal()]
        self.fs.cut(torn_seed)
        shop.start()
        wait_for(lambda: shop.settled() or shop.watcher.poll() is not None, "everything settled", timeout=180)
        shop.assert_running()

        # A line torn before its data ("F,1") reads the same in every file:
        # only lines that name their file can tell a second printing.
        bodies = [body for _, body, _, _ in ecr.journal() if body[:3] in ("F;A", "F;B")]
        self.assertEqual(len(bodies), len(set(bodies)), "a line printed twice: %s\n%s" % (bodies, shop.log()))
        for name, data in files.items():
            count = data.count(b"\r\n")
            line = "F;%s-%%d" % name.upper()
            printed = [b for b in bodies if b.startswith(line[:-2])]
            # What the cut left of a file never flushed may be less than was
            # dropped; whatever of it is printed is printed from line 1 on,
            # and answered.
            self.assertEqual(printed, [line % n for n in range(1, len(printed) + 1)], shop.log())
            whole = flush or any(b.startswith(line[:-2]) for b in before_cut)
            if whole:
                # Dropped durably, or printed from before the cut: whole.
                self.assertEqual(len(printed), count, shop.log())
            if printed:
                with open(os.path.join(shop.inbox, "Answers", name + ".inp"), "rb") as f:
                    answer = f.read()
                # A torn last line is printed as the cut left it.
                expected = expected_answer(name, len(printed), ecr)
                self.assertEqual(answer if whole else answer[:len(expected)], expected)


if __name__ == "__main__":
    unittest.main()
