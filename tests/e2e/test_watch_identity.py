"""The watcher's identity and home on Linux: a batch in flight is found again
after its inbox comes back from another device, a second configuration that
names the same inbox is refused, a missing or replaced own folder stops the
watcher instead of starting afresh, and links planted where the watcher and
the driver keep their state are never followed. The emulator's journal is the
witness: every line executed exactly once."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import on_wine, wait_for  # noqa: E402
from test_watch import Shop, batch, expected_answer, read_file  # noqa: E402

KILL_AFTER = 8  # lines executed before the watcher is killed
LINES = 30


def run(*args):
    return subprocess.run(list(args), capture_output=True, timeout=60)


class IdentityShop(Shop):
    """A shop whose inbox may live elsewhere (Folder=), without HTTP."""

    def __init__(self, device, folder=None, env=None):
        super().__init__(device)
        if folder:
            self.inbox = folder
        with open(os.path.join(self.root, "Tillwire.ini"), "a", newline="") as f:
            f.write(("Folder=%s\r\n" % folder if folder else "") + "[Http]\r\nListen=\r\n")
        self.env = env

    def start(self, expect_running=True):
        index = len(self.watchers)
        log = os.path.join(self.root, "watch-%d.log" % index)
        with open(log, "wb") as f:
            watcher = subprocess.Popen([self.program], cwd=self.root, stdout=subprocess.DEVNULL, stderr=f,
                                       env=self.env)
        self.watchers.append(watcher)
        wait_for(lambda: watcher.poll() is not None or b"tillwire-watch: watching " in read_file(log),
                 "the watcher to start")
        if expect_running and watcher.poll() is not None:
            raise AssertionError("the watcher ended: " + self.log())
        return watcher

    def last_log(self):
        return read_file(os.path.join(self.root, "watch-%d.log" % (len(self.watchers) - 1))).decode(errors="replace")

    def own_folders(self):
        return sorted(n for n in os.listdir(self.root) if n.startswith("watch-") and not n.endswith(".log"))


class LoopImage:
    """An ext4 image mounted from a loop device, to be mounted again from
    another one (a new device number, as after a reboot or another USB port)."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="tillwire-loop-")
        self.image = os.path.join(self.base, "inbox.img")
        self.mount = os.path.join(self.base, "mnt")
        os.mkdir(self.mount)
        self.device = None
        self.mounted = False
        with open(self.image, "wb") as f:
            f.truncate(32 * 1024 * 1024)
        made = run("mkfs.ext4", "-q", "-F", self.image)
        if made.returncode != 0:
            raise OSError("mkfs.ext4: %r" % made.stderr)
        self.device = self.attach()
        self.mount_from(self.device)

    def attach(self):
        attached = run("losetup", "-f", "--show", self.image)
        if attached.returncode != 0:
            raise OSError("losetup: %r" % attached.stderr)
        return attached.stdout.decode().strip()

    def mount_from(self, device):
        mounted = run("mount", device, self.mount)
        if mounted.returncode != 0:
            raise OSError("mount: %r" % mounted.stderr)
        self.mounted = True

    def unmount(self):
        if self.mounted and run("umount", self.mount).returncode == 0:
            self.mounted = False

    def remount_from_another_device(self):
        self.unmount()
        # Attached again while the old device still holds the image, so the
        # new one cannot be the same device.
        device = self.attach()
        run("losetup", "-d", self.device)
        self.device = device
        self.mount_from(device)

    def close(self):
        self.unmount()
        if self.device:
            run("losetup", "-d", self.device)
        shutil.rmtree(self.base, ignore_errors=True)


@unittest.skipIf(on_wine(), "the Linux watcher")
class WatchIdentity(unittest.TestCase):

    def setUp(self):
        self.ecr = Emulator(status=417).__enter__()
        self.addCleanup(self.ecr.__exit__, None, None, None)

    def shop(self, **options):
        shop = IdentityShop(self.ecr.port, **options)
        self.addCleanup(shop.close)
        return shop

    def executed(self):
        return [body for _, body, _, _ in self.ecr.journal()]

    def assert_printed_once(self, shop, name, lines):
        self.assertEqual(sorted(self.executed()), sorted("F;%s-%d" % (name.upper(), n) for n in range(1, lines + 1)),
                         "each line exactly once")
        self.assertEqual(shop.answer(name + ".inp"), expected_answer(name, lines, self.ecr))
        self.assertEqual(shop.folder("Printing"), [])

    def kill_mid_batch(self, shop, name):
        watcher = shop.start()
        shop.drop(name + ".inp", batch(name, LINES))
        wait_for(lambda: len(self.ecr.journal()) >= KILL_AFTER, "%d lines executed" % KILL_AFTER)
        watcher.kill()
        watcher.wait(timeout=60)
        self.assertLess(len(self.ecr.journal()), LINES, "killed before the batch ended")
        self.assertEqual(len(shop.folder("Printing")), 1, "the batch is in flight")

    def test_a_batch_in_flight_is_found_after_its_inbox_comes_back_from_another_device(self):
        if os.geteuid() != 0 or not shutil.which("losetup") or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root, losetup and mkfs.ext4 for a loop device")
        try:
            image = LoopImage()
        except OSError as e:
            self.skipTest("no loop device or mount here: %s" % e)
        self.addCleanup(image.close)
        inbox = os.path.join(image.mount, "Inbox")
        shop = self.shop(folder=inbox)
        self.kill_mid_batch(shop, "m")
        before = os.stat(image.mount).st_dev
        image.remount_from_another_device()
        self.assertNotEqual(os.stat(image.mount).st_dev, before, "the inbox's device number changed")
        shop.start()
        wait_for(lambda: shop.answered("m.inp"), "m answered", timeout=300)
        self.assert_printed_once(shop, "m", LINES)
        self.assertEqual(len(shop.own_folders()), 1, "one own folder, found again")

    def test_a_second_configuration_naming_the_same_folder_is_refused(self):
        shop = self.shop()
        first = shop.start()
        # Another configuration folder (so another journal place) that names
        # the inbox by another path.
        other = tempfile.mkdtemp(prefix="tillwire-other-")
        self.addCleanup(shutil.rmtree, other, True)
        spelled = os.path.join(other, "shop")
        os.symlink(shop.root, spelled)
        config = os.path.join(other, "Tillwire.ini")
        with open(config, "w", newline="") as f:
            f.write("[Communication]\r\nPort=3\r\n[Ports]\r\nCOM3=%s\r\n[Watch]\r\nFolder=%s\r\n[Http]\r\nListen=\r\n"
                    % (self.ecr.port, os.path.join(spelled, "Inbox")))
        second = subprocess.run([shop.program, "--config", config], cwd=other, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 3, second)
        self.assertIn(b"another watcher is watching", second.stderr)
        self.assertIn(b"process %d" % first.pid, second.stderr, "it names the watcher that holds the folder")
        self.assertIn(os.path.join(shop.root, "Tillwire.ini").encode(), second.stderr, "and its configuration")
        self.assertEqual(sorted(os.listdir(other)), ["Tillwire.ini", "shop"], "the second one made nothing")
        shop.drop("t.inp", batch("t"))
        wait_for(lambda: shop.answered("t.inp"), "t answered")
        self.assert_printed_once(shop, "t", 3)

    def test_an_own_folder_missing_or_replaced_with_a_batch_in_flight_stops_the_watcher(self):
        def moved_aside(own):
            os.rename(own, own + ".away")

        def link_in_its_place(own):
            os.rename(own, own + ".away")
            os.symlink(own + ".away", own)

        for change, said in ((moved_aside, "is missing"), (link_in_its_place, "symbolic link")):
            with self.subTest(change.__name__):
                self.ecr.__exit__(None, None, None)
                self.ecr = Emulator(status=417).__enter__()
                self.addCleanup(self.ecr.__exit__, None, None, None)
                shop = self.shop()
                self.kill_mid_batch(shop, "k")
                [own] = shop.own_folders()
                own = os.path.join(shop.root, own)
                change(own)
                refused = shop.start(expect_running=False)
                self.assertEqual(refused.wait(timeout=60), 5, shop.log())
                log = shop.last_log()
                self.assertIn(said, log)
                self.assertIn("claimed in", log, "it says a batch is in flight")
                self.assertNotIn("watching", log, "it never started watching")
                self.assertEqual(len(shop.folder("Printing")), 1, "the batch stays claimed")
                self.assertTrue(os.path.isdir(own + ".away"), "the moved folder is left as it was")
                if os.path.islink(own):
                    os.remove(own)
                os.rename(own + ".away", own)
                shop.start()
                wait_for(lambda: shop.answered("k.inp"), "k answered", timeout=300)
                self.assert_printed_once(shop, "k", LINES)

    def test_an_own_folder_is_found_again_when_the_inbox_lost_its_identity(self):
        # An inbox restored without its hidden folder, and an upgrade from a
        # version that named the own folder by the inbox's device and inode:
        # the batch in flight is found in its own folder and ends once.
        def by_number(shop):
            st = os.stat(shop.inbox)
            return "%x-%x" % (st.st_dev, st.st_ino)

        for case in ("identity lost", "named as earlier versions named it"):
            with self.subTest(case):
                self.ecr.__exit__(None, None, None)
                self.ecr = Emulator(status=417).__enter__()
                self.addCleanup(self.ecr.__exit__, None, None, None)
                shop = self.shop()
                if case != "identity lost":
                    # What an earlier version made: watch-<device>-<inode>.
                    os.makedirs(shop.inbox)
                    os.mkdir(os.path.join(shop.root, "watch-" + by_number(shop)), 0o700)
                self.kill_mid_batch(shop, "u")
                own = shop.own_folders()
                self.assertEqual(len(own), 1, own)
                if case != "identity lost":
                    self.assertEqual(own, ["watch-" + by_number(shop)], "the earlier folder was taken")
                shutil.rmtree(os.path.join(shop.inbox, ".tillwire-watch"))
                shop.start()
                wait_for(lambda: shop.answered("u.inp"), "u answered", timeout=300)
                self.assert_printed_once(shop, "u", LINES)
                self.assertEqual(shop.own_folders(), own, "no second own folder")
                self.assertIn("found the watcher's own folder", shop.last_log())

    def test_links_planted_where_state_is_kept_are_never_followed(self):
        outside = tempfile.mkdtemp(prefix="tillwire-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        kept = os.path.join(outside, "kept")
        with open(kept, "wb") as f:
            f.write(b"not the watcher's\n")
        state = tempfile.mkdtemp(prefix="tillwire-state-")
        self.addCleanup(shutil.rmtree, state, True)
        env = dict(os.environ, XDG_STATE_HOME=state)
        # The driver's files in the journal place: the batch still prints
        # (its journal goes where it can be kept), and nothing outside changes.
        for name in ("Tillwire-journals.lock", "Tillwire-journals.active"):
            for target in ("kept", "made-by-a-link"):
                with self.subTest(name=name, target=target):
                    self.ecr.__exit__(None, None, None)
                    self.ecr = Emulator(status=417).__enter__()
                    self.addCleanup(self.ecr.__exit__, None, None, None)
                    shop = self.shop(env=env)
                    os.symlink(os.path.join(outside, target), os.path.join(shop.root, name))
                    shop.start()
                    shop.drop("l.inp", batch("l"))
                    wait_for(lambda: shop.answered("l.inp"), "l answered")
                    self.assert_printed_once(shop, "l", 3)
                    self.assertEqual(sorted(os.listdir(outside)), ["kept"])
                    self.assertEqual(read_file(kept), b"not the watcher's\n")
        # The watcher's own files: its lock, its identity. It refuses to start.
        for where in ("own lock", "identity"):
            with self.subTest(where=where):
                shop = self.shop(env=env)
                shop.start()
                shop.stop()
                [own] = shop.own_folders()
                path = (os.path.join(shop.root, own, "lock") if where == "own lock"
                        else os.path.join(shop.inbox, ".tillwire-watch", "identity"))
                os.remove(path)
                os.symlink(kept, path)
                refused = shop.start(expect_running=False)
                self.assertEqual(refused.wait(timeout=60), 5, shop.log())
                self.assertIn("symbolic link", shop.last_log())
                self.assertEqual(sorted(os.listdir(outside)), ["kept"])
                self.assertEqual(read_file(kept), b"not the watcher's\n")


if __name__ == "__main__":
    unittest.main()
