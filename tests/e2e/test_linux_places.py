"""The Linux driver in the usual places: which configuration it reads (the
first that exists of --config, $TILLWIRE_CONFIG, beside the program, the
user's configuration folder, /etc/tillwire), and `tillwire --check`, which
tells a support person what is wrong without sending any command.

Every run sees a private /etc (a mount namespace), so the machine's own
/etc/tillwire never counts and is never touched."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402

LINE = b"F,1,______ _ __;PLACE\r\n"


def ini(device, answer):
    return ("[Communication]\r\nPort=1\r\nBaud=4\r\nRetry=30\r\n[Answer]\r\nSameFile=0\r\nFilePath=%s\r\n"
            "[Ports]\r\nCOM1=%s\r\n" % (answer, device)).encode()


@unittest.skipIf(on_wine(), "the Linux driver")
class LinuxPlaces(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tillwire-places-")
        self.etc = os.path.join(self.root, "etc")
        self.home = os.path.join(self.root, "home")
        self.xdg = os.path.join(self.root, "xdg")
        self.named = os.path.join(self.root, "named")
        for folder in (self.etc, self.home, self.xdg, self.named):
            os.makedirs(folder)
        self.folder = DriverFolder()

    def tearDown(self):
        self.folder.__exit__(None, None, None)
        shutil.rmtree(self.root, ignore_errors=True)

    def place(self, where, device):
        """Writes a configuration at a place; its answers go to answer-<where>.out."""
        paths = {
            "option": os.path.join(self.named, "option.ini"),
            "env": os.path.join(self.named, "env.ini"),
            "beside": os.path.join(self.folder.program_dir, "Tillwire.ini"),
            "user": os.path.join(self.xdg, "tillwire", "Tillwire.ini"),
            "etc": os.path.join(self.etc, "tillwire", "Tillwire.ini"),
        }
        os.makedirs(os.path.dirname(paths[where]), exist_ok=True)
        with open(paths[where], "wb") as f:
            f.write(ini(device, "answer-%s.out" % where))
        return paths[where]

    def run_driver(self, *args, env=None):
        run_env = {k: v for k, v in os.environ.items() if k not in ("TILLWIRE_CONFIG", "XDG_CONFIG_HOME")}
        run_env.update(HOME=self.home, XDG_CONFIG_HOME=self.xdg, XDG_STATE_HOME=os.path.join(self.root, "state"))
        run_env.update(env or {})
        command = ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /etc && exec "$@"', self.etc,
                   self.folder.program] + list(args)
        return subprocess.run(command, cwd=self.folder.work_dir, env=run_env, capture_output=True, timeout=120)

    def test_the_first_configuration_that_exists_wins(self):
        order = ["option", "env", "beside", "user", "etc"]
        with Emulator() as ecr:
            for first in range(len(order)):
                present = order[first:]
                with self.subTest(present=present):
                    self.tearDown()
                    self.setUp()
                    paths = {where: self.place(where, ecr.port) for where in present}
                    self.folder.write_work_file("cash.inp", LINE)
                    args = ["--config", paths["option"]] if "option" in paths else []
                    env = {"TILLWIRE_CONFIG": paths["env"]} if "env" in paths else {}
                    result = self.run_driver(*(args + ["cash.inp"]), env=env)
                    self.assertEqual(result.returncode, 0, result)
                    answers = sorted(n for n in os.listdir(self.folder.work_dir) if n.startswith("answer-"))
                    self.assertEqual(answers, ["answer-%s.out" % order[first]])
                    # The journal place is the configuration's folder: nothing
                    # is left there once the answer is written.
                    folder = os.path.dirname(paths[order[first]])
                    self.assertEqual([n for n in os.listdir(folder) if n.endswith(".journal")], [])

    def test_a_configuration_named_on_purpose_must_exist(self):
        result = self.run_driver("--config", os.path.join(self.root, "missing.ini"), "cash.inp")
        self.assertEqual(result.returncode, 5, result)
        self.assertIn(b"missing.ini (--config) does not exist", result.stderr)

    def test_check_tells_what_is_wrong_without_sending_a_command(self):
        cases = [
            ("all well", {}, None, 0, [b"fiscal series \"XY0042\", status value 417"]),
            ("missing device", {}, "/dev/tillwire-no-such-device", 3, [b"cannot be opened: No such file"]),
            ("silent ECR", {"silent": True}, None, 4, [b"ECR: no answer at address 1 on COM1"]),
        ]
        # A lock file of a live process (this test's own) on the port.
        live = [b"in use by PID %d" % os.getpid()]
        cases.append(("held by another program", {"lock": True}, None, 3, live))
        for what, options, device, code, expected in cases:
            lock = options.pop("lock", False)
            with self.subTest(what), Emulator(**options) as ecr:
                config = self.place("etc", device or ecr.port)
                lock_file = os.path.join(os.environ["TILLWIRE_LOCK_DIR"], "LCK.." + os.path.basename(ecr.port))
                if lock:
                    with open(lock_file, "w") as f:
                        f.write("%10d\n" % os.getpid())
                try:
                    result = self.run_driver("--check")
                finally:
                    if lock:
                        os.remove(lock_file)
                self.assertEqual(result.returncode, code, result)
                self.assertIn(b"configuration: /etc/tillwire/Tillwire.ini", result.stdout)
                self.assertIn(b"port: COM1 = ", result.stdout)
                self.assertIn(b"batch journals: ", result.stdout)
                for text in expected:
                    self.assertIn(text, result.stdout)
                self.assertNotIn("rx command", ecr.log(), "no command frame is ever sent")
                os.remove(config)

    def test_check_names_the_open_batches(self):
        with Emulator() as ecr:
            self.place("beside", ecr.port)
            self.folder.write_work_file("cash.inp", LINE * 40)
            driver = subprocess.Popen([self.folder.program, "cash.inp"], cwd=self.folder.work_dir,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(ecr.wait_for_log("executed", timeout=60))
            finally:
                driver.kill()
                driver.wait(timeout=60)
            printed = len(ecr.journal())
            result = self.run_driver("--check")
            self.assertEqual(result.returncode, 0, result)
            self.assertRegex(result.stdout, rb"open batch: .*cash\.inp .*lines printed")
            self.assertEqual(len(ecr.journal()), printed, "nothing sent by the check")

if __name__ == "__main__":
    unittest.main()
