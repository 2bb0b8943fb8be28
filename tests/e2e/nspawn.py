"""A throwaway machine booted with systemd, for tests of the package's unit
under a real service manager.

The machine's root is a copy-on-write overlay of this machine's own root on
a tmpfs: whatever it installs, makes or deletes lands in the tmpfs and is gone
when the machine ends. systemd is never started on this machine's own root
(its boot-time cleanup would empty the real /tmp): systemd-nspawn boots it in
the overlay, with a private network (only its own loopback, so any port is
free) and no registration with a machine manager.

    with Machine() as machine:
        machine.run("systemctl", "start", "some.service")
        open(machine.path("/etc/some.conf")).read()

Standard library only. Everything the machine runs ends with it; the mounts
go even when the test fails half-way. A machine whose test was killed before
it could end it is ended by the next Machine (its folder names the test's
process, and that process is gone)."""

import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

NSPAWN = "systemd-nspawn"
NSENTER = "nsenter"
# basic.target rather than multi-user.target: the services this machine
# starts at its boot (databases, mDNS, gettys) would only cost time.
BOOT_TARGET = "basic.target"
PREFIX = "tillwire-machine-"


def unavailable():
    """Why a machine cannot be booted here, or None when it can."""
    if os.geteuid() != 0:
        return "booting a machine with systemd-nspawn needs root"
    for tool in (NSPAWN, NSENTER):
        if shutil.which(tool) is None:
            return "%s is missing (package %s)" % (tool, "systemd-container" if tool == NSPAWN else "util-linux")
    if not os.path.exists("/lib/systemd/systemd"):
        return "this machine's root holds no systemd to boot"
    try:
        with open("/proc/filesystems") as f:
            if not any(line.split()[-1:] == ["overlay"] for line in f):
                return "the kernel has no overlay file system"
    except OSError as error:
        return "cannot read /proc/filesystems: %s" % error
    return None


def _children(parent):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == parent:
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass  # gone meanwhile
    return found


def _start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Machine:
    """A booted container; run() and popen() execute inside it."""

    def __init__(self, boot_timeout=180):
        self.boot_timeout = boot_timeout
        self.base = None
        self.upper = None
        self.root = None
        self.mounted = []
        self.nspawn = None
        self.init = None
        self.console = None

    # -- life -------------------------------------------------------------

    def __enter__(self):
        try:
            self._boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _boot(self):
        sweep()
        self.base = tempfile.mkdtemp(prefix=PREFIX)
        with open(os.path.join(self.base, "owner"), "w") as f:
            f.write("%d %s\n" % (os.getpid(), _start_time(os.getpid())))
        self.upper = os.path.join(self.base, "u")
        self.root = os.path.join(self.base, "root")
        os.mkdir(self.upper)
        os.mkdir(self.root)
        self._mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.upper], self.upper)
        os.mkdir(os.path.join(self.upper, "up"))
        os.mkdir(os.path.join(self.upper, "wk"))
        self._mount(["-t", "overlay", "overlay", "-o",
                     "lowerdir=/,upperdir=%s/up,workdir=%s/wk" % (self.upper, self.upper), self.root], self.root)
        self.console = open(os.path.join(self.base, "console.log"), "wb")
        self.nspawn = subprocess.Popen(
            [NSPAWN, "-D", self.root, "--register=no", "--keep-unit", "--private-network", "--boot",
             "systemd.unit=" + BOOT_TARGET],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + self.boot_timeout
        while self.init is None:
            if self.nspawn.poll() is not None:
                raise RuntimeError("systemd-nspawn ended with status %d:\n%s" % (self.nspawn.returncode,
                                                                                self.console_text()))
            if time.monotonic() > deadline:
                raise RuntimeError("systemd-nspawn started no systemd within %d s:\n%s"
                                   % (self.boot_timeout, self.console_text()))
            for child in _children(self.nspawn.pid):
                try:
                    with open("/proc/%d/comm" % child) as f:
                        if f.read().strip() == "systemd":
                            self.init = child
                except OSError:
                    pass
            if self.init is not None:
                with open(os.path.join(self.base, "init"), "w") as f:
                    f.write("%d %s\n" % (self.init, _start_time(self.init)))
            time.sleep(0.05)
        # Its systemd answers once its private socket is there; then the wait
        # lasts until the boot has finished.
        while True:
            left = max(1, deadline - time.monotonic())
            booted = self.run("systemctl", "is-system-running", "--wait", timeout=left, check=False)
            if booted.stdout.strip() in ("running", "degraded"):
                return
            if "Failed to connect" not in booted.stderr or time.monotonic() > deadline:
                raise RuntimeError("the machine did not boot (%s%s):\n%s" % (booted.stdout, booted.stderr,
                                                                            self.console_text()))
            time.sleep(0.1)

    def _mount(self, args, target):
        result = subprocess.run(["mount"] + args, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("mount %s failed: %s" % (" ".join(args), result.stderr))
        self.mounted.append(target)

    def close(self):
        """Ends every process of the machine, then its mounts and folder.
        Killing systemd-nspawn alone would leave the machine's systemd
        running: its init goes first, which ends all of its processes."""
        if self.init is not None and _alive(self.init):
            os.kill(self.init, signal.SIGKILL)
        if self.nspawn is not None:
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(timeout=30)
        if self.init is not None:
            deadline = time.monotonic() + 30
            while _alive(self.init) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.console is not None:
            self.console.close()
            self.console = None
        for target in reversed(self.mounted):
            self._unmount(target)
        self.mounted = []
        if self.base is not None:
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None

    @staticmethod
    def _unmount(target):
        deadline = time.monotonic() + 30
        while True:
            result = subprocess.run(["umount", target], capture_output=True, text=True, timeout=60)
            if result.returncode == 0:
                return
            if time.monotonic() > deadline:
                # Still busy: detached now, freed once the last user is gone.
                subprocess.run(["umount", "--lazy", target], capture_output=True, timeout=60)
                return
            time.sleep(0.1)

    # -- use --------------------------------------------------------------

    def command(self, *args):
        """The host command that runs args inside the machine: in all of
        its namespaces, so its processes are the machine's and end with it."""
        return [NSENTER, "--target", str(self.init), "--all", "--"] + list(args)

    def run(self, *args, timeout=120, check=True, input=None):
        result = subprocess.run(self.command(*args), capture_output=True, text=True, timeout=timeout,
                                input=input)
        if check and result.returncode != 0:
            raise AssertionError("in the machine, %s ended with status %d:\n%s%s"
                                 % (" ".join(args), result.returncode, result.stdout, result.stderr))
        return result

    def popen(self, *args, **kwargs):
        return subprocess.Popen(self.command(*args), **kwargs)

    def process_of(self, popen):
        """The host PID of the program a popen() runs (nsenter forks it,
        to place it in the machine's PID namespace)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            children = _children(popen.pid)
            if children:
                return children[0]
            if popen.poll() is not None:
                raise RuntimeError("the program ended with status %d" % popen.returncode)
            time.sleep(0.02)
        raise RuntimeError("nsenter started no program within 30 s")

    def path(self, inside):
        """Where a path of the machine is seen from this machine."""
        return os.path.join(self.root, inside.lstrip("/"))

    def console_text(self):
        try:
            with open(os.path.join(self.base, "console.log"), "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except (OSError, TypeError):
            return ""


def _mount_points():
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            points.append(line.split()[4].replace("\\040", " "))
    return points


def sweep():
    """Ends the machines of test processes that are gone: their processes
    (the init first, which takes the rest), mounts and folders."""
    for base in glob.glob(os.path.join(tempfile.gettempdir(), PREFIX + "*")):
        try:
            with open(os.path.join(base, "owner")) as f:
                pid, started = f.read().split()
            if _start_time(int(pid)) == started:
                continue  # its test still runs
        except (OSError, ValueError):
            pass  # no owner written: its test died at the very start
        try:
            with open(os.path.join(base, "init")) as f:
                pid, started = f.read().split()
            if _start_time(int(pid)) == started:
                os.kill(int(pid), signal.SIGKILL)
                deadline = time.monotonic() + 30
                while _alive(int(pid)) and time.monotonic() < deadline:
                    time.sleep(0.05)
        except (OSError, ValueError):
            pass  # no machine was booted, or it is gone
        root = os.path.join(base, "root")
        mounted = _mount_points()
        for target in (root, os.path.join(base, "u")):
            if target in mounted:
                Machine._unmount(target)
        shutil.rmtree(base, ignore_errors=True)
