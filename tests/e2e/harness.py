"""Helpers for the end-to-end tests: a program folder in a temporary
directory, running the real driver (Linux, or the Windows build under wine64),
COM port mapping under Wine, and a virtual display for message boxes.

Standard library only. Every process started here is bounded in time."""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import time

PLATFORM = os.environ.get("TILLWIRE_PLATFORM", "linux")
SOURCE_DIR = os.environ.get("TILLWIRE_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DIST_DIR = os.environ.get("TILLWIRE_DIST_DIR", os.path.join(SOURCE_DIR, "dist", PLATFORM if PLATFORM == "linux" else "win64"))
LINUX_DIST_DIR = os.environ.get("TILLWIRE_LINUX_DIST_DIR", os.path.join(SOURCE_DIR, "dist", "linux"))
WINE_RUN = os.path.join(SOURCE_DIR, "tools", "wine-run")
WINESERVER = "/usr/lib/wine/wineserver"
WINEPREFIX = os.environ.get("WINEPREFIX", os.path.join(SOURCE_DIR, "build", "wineprefix"))

# Exit statuses of the Linux driver.
EXIT_WRONG_PARAMETERS = 5

MESSAGES = {
    1: "Error: Cannot load the specified file!",
    2: "Error: Cannot save the specified file!",
    3: "Error: Cannot initialize the specified communication port!",
    4: "Error: Cannot establish the communication with the specified ECR!",
}
WRONG_PARAMETERS = "Wrong parameters or parameter values!"
# Exit status 6: a line went out and the ECR never said whether it executed it.
IN_DOUBT = "was sent but the ECR did not confirm it; run the same command file again when the ECR answers"


# UUCP lock files of the drivers the tests start go to a folder of this test
# process, never the machine's /run/lock (tests of the locks set their own).
if "TILLWIRE_LOCK_DIR" not in os.environ:
    os.environ["TILLWIRE_LOCK_DIR"] = tempfile.mkdtemp(prefix="tillwire-locks-")
    os.chmod(os.environ["TILLWIRE_LOCK_DIR"], 0o1777)  # like /run/lock: users who run a driver may lock too
    atexit.register(shutil.rmtree, os.environ["TILLWIRE_LOCK_DIR"], True)


def wait_for(predicate, what, timeout=60):
    """Polls predicate until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def on_wine():
    return PLATFORM == "wine"


def wine_env(**extra):
    env = dict(os.environ)
    env["WINEPREFIX"] = WINEPREFIX
    env.setdefault("WINEDEBUG", "-all")
    env.update(extra)
    return env


class DriverFolder:
    """A temporary program folder holding the driver beside its Tillwire.ini,
    as a shop installs it, and a separate current folder to run it from."""

    def __init__(self, windowed=False):
        self.root = tempfile.mkdtemp(prefix="tillwire-e2e-")
        self.program_dir = os.path.join(self.root, "program")
        self.work_dir = os.path.join(self.root, "work")
        os.makedirs(self.program_dir)
        os.makedirs(self.work_dir)
        if on_wine():
            build = "TillwireWIN32.dat" if windowed else "TillwireDOS.dat"
            self.program = os.path.join(self.program_dir, "Tillwire.exe")
            shutil.copy(os.path.join(DIST_DIR, build), self.program)
        else:
            self.program = os.path.join(self.program_dir, "tillwire")
            shutil.copy(os.path.join(DIST_DIR, "tillwire"), self.program)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_ini(self, communication=None, answer=None, ports=None, extra=""):
        """Writes Tillwire.ini; dicts give the keys of each section."""
        text = ""
        for name, keys in (("Communication", communication), ("Answer", answer), ("Ports", ports)):
            if keys:
                text += "[%s]\r\n" % name + "".join("%s=%s\r\n" % kv for kv in keys.items())
        self.write_program_file("Tillwire.ini", (text + extra).encode())

    def write_program_file(self, name, data):
        with open(os.path.join(self.program_dir, name), "wb") as f:
            f.write(data)

    def write_work_file(self, name, data):
        path = os.path.join(self.work_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read_work_file(self, name):
        with open(os.path.join(self.work_dir, name), "rb") as f:
            return f.read()

    def _command(self, args, env):
        """The driver's command line and environment on this platform."""
        if on_wine():
            return [WINE_RUN, self.program] + list(args), wine_env(**(env or {}))
        return [self.program] + list(args), dict(os.environ, **(env or {}))

    def run(self, *args, timeout=120, env=None, **popen):
        """Runs the driver from the work folder; returns CompletedProcess."""
        command, run_env = self._command(args, env)
        return subprocess.run(command, cwd=self.work_dir, capture_output=True, timeout=timeout, env=run_env,
                              **popen)

    def start(self, *args, env=None):
        """Starts the driver without waiting (for message-box tests)."""
        command, run_env = self._command(args, env)
        return subprocess.Popen(command, cwd=self.work_dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=run_env)


def wine_map_ports(ports):
    """Maps COM port names to devices (pseudo-terminals) in the Wine prefix,
    then restarts the wineserver so the next program picks the mapping up."""
    for name, device in ports.items():
        subprocess.run([WINE_RUN, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d", device, "/f"],
                       check=True, capture_output=True, timeout=120, env=wine_env())
    wine_stop()


def wine_stop():
    subprocess.run([WINESERVER, "-k"], capture_output=True, timeout=60, env=wine_env())
    subprocess.run([WINESERVER, "-w"], capture_output=True, timeout=60, env=wine_env())


class VirtualDisplay:
    """An Xvfb display for programs that show windows or message boxes."""

    def __init__(self):
        self.process = None
        self.display = None

    def __enter__(self):
        for number in range(91, 140):
            if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
                continue
            self.process = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 15
            while time.time() < deadline:
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    self.display = ":%d" % number
                    return self
                if self.process.poll() is not None:
                    break
                time.sleep(0.1)
            self.process.kill()
            self.process.wait()
        raise RuntimeError("no X display could be started")

    def __exit__(self, *exc):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def env(self):
        return {"DISPLAY": self.display}

    def xdotool(self, *args, timeout=20):
        return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, DISPLAY=self.display))

    def wait_window(self, title, timeout=60):
        """Window ids whose name is title, waiting until one appears."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.xdotool("search", "--name", "^%s$" % title)
            ids = found.stdout.split()
            if ids:
                return ids
            time.sleep(0.3)
        return []

    def press(self, window, key):
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("key", "--window", window, key)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       capture_output=True, timeout=30)


def kill_quietly(process, timeout=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def interrupt_when(driver, reached, what, how=signal.SIGKILL):
    """Sends how (a kill unless told) to a started driver once reached()
    holds, unless it ended first, waits for it and closes its pipes. Returns
    what it wrote to standard error; b"" under Wine, where a wineserver the
    run started keeps the pipe open."""
    try:
        wait_for(lambda: reached() or driver.poll() is not None, what)
        if driver.poll() is None:
            driver.send_signal(how)
        driver.wait(timeout=60)
        return b"" if on_wine() else driver.stderr.read()
    finally:
        kill_quietly(driver)
        driver.stdout.close()
        driver.stderr.close()

