"""The Debian package, end to end, on this machine: it is installed with
dpkg, its man pages are found, the installed tillwire is run by an ordinary
user of group dialout against the emulator named in /etc/tillwire/Tillwire.ini
(journals in that user's ~/.local/state/tillwire, nothing written beside the
program or the configuration), the same user outside dialout is told which
device and which group, the watcher's unit is in place and its system user
tillwire made, the installed tillwire-watch run as that user prints a dropped
file on the emulator and stops on SIGTERM, and a purge leaves nothing behind.

It needs root and dpkg. It never touches a tillwire package or a user that it
did not make itself (the test user, and the user tillwire that the package's
postinst makes): what it makes is noted in MARKER_DIR, so that a run that was
killed half-way is cleaned up by the next one. Runs on the same machine take
turns (LOCK_PATH)."""

import fcntl
import glob
import grp
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import ecr  # noqa: E402

PACKAGE = "tillwire"
USER = "tw-pkg-test"
# The system user of the watcher's service, made by the package's postinst.
SERVICE_USER = "tillwire"
SERVICE_HOME = "/var/lib/tillwire"
SPOOL = "/var/spool/tillwire"
UNIT = "/lib/systemd/system/tillwire-watch@.service"
BINARY_DIR = os.environ.get("TILLWIRE_BINARY_DIR", os.path.join(harness.SOURCE_DIR, "build", "linux"))
CPACK = os.environ.get("TILLWIRE_CPACK", "cpack")
MARKER_DIR = "/var/lib/tillwire-package-test"
LOCK_PATH = "/run/lock/tillwire-package-test.lock"
CONFIG_DIR = "/etc/tillwire"
CONFIG = os.path.join(CONFIG_DIR, "Tillwire.ini")
INSTALLED_FILES = [
    "/usr/bin/tillwire",
    "/usr/bin/tillwire-watch",
    "/usr/bin/ecr-emulator",
    "/usr/share/man/man1/tillwire.1.gz",
    "/usr/share/man/man1/tillwire-watch.1.gz",
    "/usr/share/man/man1/ecr-emulator.1.gz",
    "/usr/share/man/man5/tillwire.ini.5.gz",
    "/usr/share/doc/tillwire/Manual Utilizator.htm",
    "/usr/share/doc/tillwire/print.dat",
    "/usr/share/doc/tillwire/Tillwire.ini.example",
    "/usr/share/doc/tillwire/copyright",
    "/usr/share/doc/tillwire/changelog.gz",
    UNIT,
    CONFIG,
]
COMMANDS = (b"P,1,______ _ __;TILLWIRE TEST PRINT\r\n"
            b"S,1,______ _ __;1;1.00;1\r\n"
            b"T,1,______ _ __;;1.00\r\n")
ANSWERS = (b"P,1,XY0042 417 Ok;TILLWIRE TEST PRINT\r\n"
           b"S,1,XY0042 418 Ok;1;1.00;1\r\n"
           b"T,1,XY0042 419 Ok;;1.00\r\n")
EXECUTED = ["X;TILLWIRE TEST PRINT", "L;;1;1.00;1", "E;1.00"]
# A clean environment: runuser sets HOME, USER and the like for the user, and
# nothing of ours (XDG_*, TILLWIRE_CONFIG) may choose the places instead.
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
# Runs a command in a mount namespace of its own where /dev/ttyS* are
# /dev/null: nothing the package does can reach this machine's console.
GUARD = ["unshare", "--mount", "--", "sh", "-c",
         'for d in /dev/ttyS*; do [ -e "$d" ] && mount --bind /dev/null "$d"; done; exec "$@"', "guard"]


def run(command, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def package_installed():
    status = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return status.returncode == 0 and "installed" in status.stdout.split()


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def missing_tools():
    tools = ["dpkg", "dpkg-query", "useradd", "userdel", "groupdel", "gpasswd", "runuser", "unshare", "man"]
    return [tool for tool in tools if shutil.which(tool, path=CLEAN_ENV["PATH"]) is None]


def man_pages_excluded():
    """True when dpkg is told to leave out /usr/share/man (slim images)."""
    for path in glob.glob("/etc/dpkg/dpkg.cfg.d/*") + ["/etc/dpkg/dpkg.cfg"]:
        try:
            with open(path) as f:
                if any(line.startswith("path-exclude") and "/usr/share/man" in line for line in f):
                    return True
        except OSError:
            pass
    return False


class Marker:
    """What this test has put on the machine, kept on disk until it is gone."""

    def __init__(self, name):
        self.path = os.path.join(MARKER_DIR, name)

    def set(self):
        os.makedirs(MARKER_DIR, exist_ok=True)
        with open(self.path, "w") as f:
            f.write("made by tests/e2e/test_debian_package.py\n")

    def clear(self):
        if os.path.exists(self.path):
            os.remove(self.path)
        if os.path.isdir(MARKER_DIR) and not os.listdir(MARKER_DIR):
            os.rmdir(MARKER_DIR)

    def __bool__(self):
        return os.path.exists(self.path)


PACKAGE_MARK = Marker("package")
USER_MARK = Marker("user")
# Set before the install when neither the user nor the group tillwire exists:
# then they are the package's doing, and ours to remove.
SERVICE_USER_MARK = Marker("service-user")


def remove_package():
    result = run(["dpkg", "--purge", PACKAGE])
    if result.returncode != 0:
        raise AssertionError("dpkg --purge %s failed:\n%s%s" % (PACKAGE, result.stdout, result.stderr))
    PACKAGE_MARK.clear()


def remove_user():
    if user_exists(USER):
        run(["userdel", "--remove", USER])
    USER_MARK.clear()


def remove_service_user():
    """The user and group tillwire that our install made (the purge keeps
    them, as Debian packages keep their system users)."""
    if user_exists(SERVICE_USER):
        result = run(["userdel", SERVICE_USER])
        if result.returncode != 0:
            raise AssertionError("userdel %s failed: %s" % (SERVICE_USER, result.stderr))
    if group_exists(SERVICE_USER):
        result = run(["groupdel", SERVICE_USER])
        if result.returncode != 0:
            raise AssertionError("groupdel %s failed: %s" % (SERVICE_USER, result.stderr))
    SERVICE_USER_MARK.clear()


def children_named(parent, path):
    """PIDs of parent's children that run the program at path."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent and os.readlink("/proc/%s/exe" % entry) == path:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass  # gone meanwhile
    return found


def package_inputs():
    """What the package is made of: a package older than any of these is stale."""
    dist = os.environ.get("TILLWIRE_DIST_DIR", harness.DIST_DIR)
    paths = [os.path.join(dist, name) for name in ("tillwire", "tillwire-watch", "ecr-emulator")]
    paths += glob.glob(os.path.join(BINARY_DIR, "man", "*.gz"))
    paths += glob.glob(os.path.join(BINARY_DIR, "packaging", "*"))
    paths += glob.glob(os.path.join(harness.SOURCE_DIR, "packaging", "*"))
    paths += glob.glob(os.path.join(harness.SOURCE_DIR, "shipped", "*"))
    paths.append(os.path.join(BINARY_DIR, "CPackConfig.cmake"))
    return paths


def find_or_make_package(folder):
    """The build tree's package when it is newer than everything it holds,
    else a fresh one made by cpack into folder (the build tree's is left
    alone)."""
    built = sorted(glob.glob(os.path.join(BINARY_DIR, "%s_*.deb" % PACKAGE)), key=os.path.getmtime)
    newest_input = max(os.path.getmtime(p) for p in package_inputs() if os.path.exists(p))
    if built and os.path.getmtime(built[-1]) >= newest_input:
        return built[-1]
    made = run([CPACK, "-G", "DEB", "-B", folder, "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake")],
               cwd=folder)
    if made.returncode != 0:
        raise AssertionError("cpack -G DEB failed:\n%s%s" % (made.stdout, made.stderr))
    found = glob.glob(os.path.join(folder, "%s_*.deb" % PACKAGE))
    if len(found) != 1:
        raise AssertionError("cpack made no single package in %s: %r" % (folder, found))
    return found[0]


def tillwire_entries(folder):
    """The names in folder that a run of tillwire could have left there."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return set()
    return {n for n in names if n.lower().startswith(("tillwire", ".tillwire"))}


@unittest.skipUnless(harness.PLATFORM == "linux", "the Debian package is the Linux build's")
class DebianPackage(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a Debian package needs root")
        lacking = missing_tools()
        if lacking:
            self.skipTest("this machine lacks %s" % ", ".join(lacking))
        self.take_turn()
        # A run that was killed left what it made: that is ours to remove.
        if PACKAGE_MARK and package_installed():
            remove_package()
        PACKAGE_MARK.clear()
        if USER_MARK:
            remove_user()
        if SERVICE_USER_MARK:
            remove_service_user()
        if package_installed():
            self.fail("a %s package that this test did not install is present (dpkg -s %s succeeds): "
                      "the test leaves it alone; remove it yourself to run the test" % (PACKAGE, PACKAGE))
        if user_exists(USER):
            self.fail("a user %s that this test did not make exists: the test leaves it alone" % USER)
        if user_exists(SERVICE_USER) or group_exists(SERVICE_USER):
            self.fail("a user or group %s that this test did not make exists (a purged package keeps it): "
                      "the test leaves it alone; remove it yourself (deluser --system %s) to run the test"
                      % (SERVICE_USER, SERVICE_USER))
        for folder in (SERVICE_HOME, SPOOL):
            if os.path.lexists(folder):
                self.fail("%s exists without the package: the test would mix its files with someone "
                          "else's" % folder)
        if os.path.isdir(CONFIG_DIR) and os.listdir(CONFIG_DIR):
            self.fail("%s holds files without the package: the test would mix its configuration with "
                      "someone else's" % CONFIG_DIR)
        self.root = tempfile.mkdtemp(prefix="tillwire-package-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.deb = find_or_make_package(self.root)

    def take_turn(self, timeout=600):
        """Holds LOCK_PATH for the whole test: one package test at a time."""
        self.lock = open(LOCK_PATH, "w")
        self.addCleanup(self.lock.close)
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self.fail("another package test held %s for %d s" % (LOCK_PATH, timeout))
                time.sleep(0.2)

    # -- the steps --------------------------------------------------------

    def install(self):
        # Cleanups run last first: the user tillwire goes after the purge.
        if not user_exists(SERVICE_USER) and not group_exists(SERVICE_USER):
            SERVICE_USER_MARK.set()
            self.addCleanup(remove_service_user)
        PACKAGE_MARK.set()
        self.addCleanup(self.clean_package)
        result = run(["dpkg", "-i", self.deb])
        self.assertEqual(result.returncode, 0, "dpkg -i failed:\n%s%s" % (result.stdout, result.stderr))

    def clean_package(self):
        if PACKAGE_MARK and package_installed():
            remove_package()
        PACKAGE_MARK.clear()

    def make_user(self):
        USER_MARK.set()
        self.addCleanup(remove_user)
        result = run(["useradd", "--create-home", "--groups", "dialout", "--shell", "/bin/sh", USER])
        self.assertEqual(result.returncode, 0, "useradd failed: %s" % result.stderr)
        self.home = pwd.getpwnam(USER).pw_dir

    def user_folder(self, name):
        """A folder of the test user's own, with a fresh command file."""
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "cash.inp"), "wb") as f:
            f.write(COMMANDS)
        user = pwd.getpwnam(USER)
        for path in (folder, os.path.join(folder, "cash.inp")):
            os.chown(path, user.pw_uid, user.pw_gid)
        return folder

    def run_as_user(self, folder, *args):
        """The installed driver run by the test user from folder."""
        command = GUARD + ["runuser", "-u", USER, "--", "/usr/bin/tillwire"] + list(args)
        return run(command, cwd=folder, env=CLEAN_ENV, timeout=180)

    def write_configuration(self, device):
        with open(CONFIG, "w") as f:
            f.write("[Communication]\nPort=1\nBaud=4\nRetry=30\nRetryCmd=3\n"
                    "[Answer]\nSameFile=1\nWorkWithDecimals=1\n"
                    "[Ports]\nCOM1=%s\n" % device)

    def check_service_setup(self):
        self.assertTrue(os.path.isfile(UNIT), "no unit template %s" % UNIT)
        if shutil.which("systemd-analyze", path=CLEAN_ENV["PATH"]):
            # An instance of the template, as systemd would load it; the
            # instance's configuration need not exist for the check.
            verdict = run(["systemd-analyze", "verify", "tillwire-watch@package-test.service"], env=CLEAN_ENV)
            self.assertEqual(verdict.returncode, 0, "systemd-analyze verify: %s%s" % (verdict.stdout, verdict.stderr))
            self.assertNotIn("tillwire", verdict.stderr, "systemd-analyze verify complains")
        user = pwd.getpwnam(SERVICE_USER)
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, SERVICE_USER)
        self.assertIn(SERVICE_USER, grp.getgrnam("dialout").gr_mem, "the user tillwire is not in dialout")
        self.assertEqual(user.pw_dir, SERVICE_HOME)
        self.assertIn(os.path.basename(user.pw_shell), ("nologin", "false"), "the user tillwire has a shell")
        for folder, mode in ((SERVICE_HOME, 0o700), (SPOOL, 0o2775)):
            st = os.stat(folder)
            self.assertEqual((st.st_uid, st.st_gid), (user.pw_uid, user.pw_gid), "owner of %s" % folder)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, "mode of %s" % folder)

    def run_watcher_as_service_user(self, emulator):
        """tillwire-watch run by the user tillwire as its service runs it
        (journals under XDG_STATE_HOME=/var/lib, a configuration it may not
        write), on a folder of its own: a file dropped as a shop's program
        drops it is printed, answered and moved to Done; SIGTERM ends the
        watcher with status 0."""
        user = pwd.getpwnam(SERVICE_USER)
        os.chown(emulator.port, -1, grp.getgrnam("dialout").gr_gid)
        os.chmod(emulator.port, 0o660)
        configuration = os.path.join(self.root, "watch-configuration")
        inbox = os.path.join(self.root, "watch-inbox")
        os.makedirs(configuration)
        os.makedirs(inbox)
        os.chown(inbox, user.pw_uid, user.pw_gid)
        config = os.path.join(configuration, "shop.ini")
        with open(config, "w") as f:
            f.write("[Communication]\nPort=1\nBaud=4\nRetry=30\nRetryCmd=3\n"
                    "[Answer]\nWorkWithDecimals=1\n"
                    "[Ports]\nCOM1=%s\n"
                    "[Watch]\nFolder=%s\nSettleMs=200\nRescanSeconds=1\n" % (emulator.port, inbox))
        log_path = os.path.join(self.root, "watch.log")
        env = dict(CLEAN_ENV, XDG_STATE_HOME=os.path.dirname(SERVICE_HOME))
        with open(log_path, "wb") as log:
            runuser = subprocess.Popen(
                GUARD + ["runuser", "-u", SERVICE_USER, "--", "/usr/bin/tillwire-watch", "--config", config],
                cwd=self.root, env=env, stdout=subprocess.DEVNULL, stderr=log)
        watchers = []

        def stop_all():
            # runuser kills its child two seconds after a signal of its own:
            # the watcher is signalled itself.
            for pid in watchers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            harness.kill_quietly(runuser)
        self.addCleanup(stop_all)

        def log():
            with open(log_path, "rb") as f:
                return f.read().decode(errors="replace")

        harness.wait_for(lambda: "watching " in log() or runuser.poll() is not None, "the watcher to start")
        self.assertIsNone(runuser.poll(), "the watcher ended: %s" % log())
        watchers.extend(children_named(runuser.pid, "/usr/bin/tillwire-watch"))
        self.assertEqual(len(watchers), 1, "runuser's child is no single tillwire-watch: %s" % log())

        # Dropped as a shop's program of group tillwire drops it (umask 0002):
        # written under another name, writable for the group, renamed in.
        part = os.path.join(inbox, "cash.inp.part")
        with open(part, "wb") as f:
            f.write(COMMANDS)
        os.chown(part, -1, user.pw_gid)
        os.chmod(part, 0o664)
        os.rename(part, os.path.join(inbox, "cash.inp"))
        answer = os.path.join(inbox, "Answers", "cash.inp")
        done = os.path.join(inbox, "Done", "cash.inp")
        try:
            harness.wait_for(lambda: os.path.exists(answer) and os.path.exists(done), "the answer and Done")
        except AssertionError as e:
            self.fail("%s; the watcher says:\n%s" % (e, log()))
        with open(answer, "rb") as f:
            self.assertEqual(f.read(), ANSWERS)
        self.assertEqual(os.stat(answer).st_uid, user.pw_uid)
        self.assertEqual([body for _, body, _, _ in emulator.journal()], EXECUTED)
        # The journals went where the service keeps them, and were closed.
        self.assertTrue(os.path.exists(os.path.join(SERVICE_HOME, "Tillwire-journals.lock")),
                        "no journal lock in %s: %s" % (SERVICE_HOME, log()))
        # The batch is closed just after its file reached Done.
        harness.wait_for(lambda: glob.glob(os.path.join(SERVICE_HOME, "Tillwire-*.journal")) == [],
                         "the batch's journal to be removed")
        self.assertEqual(os.listdir(configuration), ["shop.ini"])

        os.kill(watchers[0], signal.SIGTERM)
        self.assertEqual(runuser.wait(timeout=60), 0, "the watcher's exit status after SIGTERM: %s" % log())
        self.assertIn("stopped", log())
        self.assertEqual(os.listdir(os.path.join(inbox, "Printing")), [])

    # -- the test ---------------------------------------------------------

    def test_install_use_and_purge(self):
        # The test user's folders must be reachable through self.root.
        os.chmod(self.root, 0o755)
        self.install()

        with self.subTest("installed files"):
            for path in INSTALLED_FILES:
                self.assertTrue(os.path.isfile(path), "%s is not installed" % path)
            conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE]).stdout
            self.assertIn(CONFIG, conffiles, "the configuration is no conffile")
            for program in ("tillwire", "tillwire-watch"):
                version = run(["/usr/bin/" + program, "--version"], env=CLEAN_ENV)
                self.assertEqual(version.returncode, 0, version.stderr)
                self.assertRegex(version.stdout, r"^%s \d+\.\d+\.\d+" % program)

        with self.subTest("man finds the pages"):
            if man_pages_excluded():
                self.skipTest("dpkg on this machine leaves out /usr/share/man")
            for page, expected in ((["tillwire"], "/usr/share/man/man1/tillwire.1.gz"),
                                   (["5", "tillwire.ini"], "/usr/share/man/man5/tillwire.ini.5.gz"),
                                   (["tillwire-watch"], "/usr/share/man/man1/tillwire-watch.1.gz"),
                                   (["ecr-emulator"], "/usr/share/man/man1/ecr-emulator.1.gz")):
                found = run(["man", "-w"] + page, env=CLEAN_ENV)
                self.assertEqual(found.returncode, 0, "man -w %s: %s" % (" ".join(page), found.stderr))
                self.assertEqual(found.stdout.strip(), expected)

        with self.subTest("the watcher's service: its unit, its user, its folders"):
            self.check_service_setup()

        self.make_user()
        # The installed emulator, driven by the tests' own helper.
        self.addCleanup(os.environ.__setitem__, "TILLWIRE_DIST_DIR_LINUX",
                        os.environ.get("TILLWIRE_DIST_DIR_LINUX", ""))
        os.environ["TILLWIRE_DIST_DIR_LINUX"] = "/usr/bin"
        with ecr.Emulator() as emulator:
            dialout = grp.getgrnam("dialout").gr_gid
            os.chown(emulator.port, -1, dialout)
            os.chmod(emulator.port, 0o660)
            self.write_configuration(emulator.port)
            etc_before = sorted(os.listdir(CONFIG_DIR))
            bin_before = tillwire_entries("/usr/bin")

            with self.subTest("a member of dialout prints, journals at home"):
                folder = self.user_folder("in-dialout")
                result = self.run_as_user(folder, "cash.inp")
                self.assertEqual(result.returncode, 0, "stderr: %s" % result.stderr)
                with open(os.path.join(folder, "cash.inp"), "rb") as f:
                    self.assertEqual(f.read(), ANSWERS)
                self.assertEqual([body for _, body, _, _ in emulator.journal()], EXECUTED)
                state = os.path.join(self.home, ".local", "state", "tillwire")
                self.assertTrue(os.path.isdir(state), "no journal place %s" % state)
                self.assertEqual(os.stat(state).st_uid, pwd.getpwnam(USER).pw_uid)
                self.assertEqual(glob.glob(os.path.join(state, "Tillwire-*.journal")), [],
                                 "the batch's journal was not removed after the answer")
                self.assertEqual(sorted(os.listdir(CONFIG_DIR)), etc_before)
                self.assertEqual(tillwire_entries("/usr/bin"), bin_before)

            with self.subTest("outside dialout: exit 3 naming the device and the group"):
                executed = len(emulator.journal())
                result_gpasswd = run(["gpasswd", "--delete", USER, "dialout"])
                self.assertEqual(result_gpasswd.returncode, 0, result_gpasswd.stderr)
                folder = self.user_folder("outside-dialout")
                result = self.run_as_user(folder, "cash.inp")
                self.assertEqual(result.returncode, 3, "stderr: %s" % result.stderr)
                self.assertIn(emulator.port, result.stderr)
                self.assertIn("dialout", result.stderr)
                with open(os.path.join(folder, "cash.inp"), "rb") as f:
                    self.assertEqual(f.read(), COMMANDS, "a run that could not open the port wrote an answer")
                self.assertEqual(len(emulator.journal()), executed)

        with self.subTest("the installed watcher as user tillwire: a dropped file printed, SIGTERM ends it"):
            with ecr.Emulator() as emulator:
                self.run_watcher_as_service_user(emulator)

        remove_package()
        for path in INSTALLED_FILES:
            self.assertFalse(os.path.lexists(path), "%s is left after the purge" % path)
        self.assertFalse(os.path.lexists(CONFIG_DIR), "%s is left after the purge" % CONFIG_DIR)
        for folder in (SERVICE_HOME, SPOOL):
            self.assertFalse(os.path.lexists(folder), "%s is left after the purge" % folder)
        self.assertEqual(tillwire_entries("/usr/bin"), set())
        self.assertFalse(package_installed())


if __name__ == "__main__":
    unittest.main()
