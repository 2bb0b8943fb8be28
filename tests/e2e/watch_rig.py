"""A rig for end-to-end tests of the Linux watcher: a shop folder with its own
configuration, the real tillwire-watch started (as this user or as a test
user of its own) and waited for by its readiness line, files dropped the way
a shop's program drops them, test users made and removed, and HTTP batches
posted with Python's own client.

Standard library only. Every process started here is bounded in time and
stopped when its shop is closed."""

import fcntl
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import time
from urllib.parse import quote

from harness import DIST_DIR, kill_quietly, wait_for

# What the watcher writes on standard error once it watches: the folders are
# open, the lock is taken, claims cut short are finished and HTTP (when on)
# is served. Folders that exist say nothing: a restarted watcher finds them.
READY = re.compile(r"tillwire-watch: watching .* \(configuration [^\n]*\)\n")
SERVING = re.compile(r"tillwire-watch: serving http://([^/\s]+):(\d+)/")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def tagged_lines(tag, count):
    """count command lines that name their batch: the emulator's journal
    tells each from every other (it shows them as F;<TAG>-<n>)."""
    return [b"F,1,_ __;%s-%d" % (tag.encode(), n) for n in range(1, count + 1)]


def printed_as(line):
    """How the emulator's journal shows a command line that sends a text."""
    return "F;" + line.split(b";", 1)[1].decode().upper()


class TestUsers:
    """Users made for one test (useradd -M, no login) and removed after it.
    Only root can do this: usable() says whether the machine lets us."""

    @staticmethod
    def usable():
        return os.geteuid() == 0 and all(shutil.which(t) for t in ("useradd", "userdel", "runuser", "setpriv"))

    def __init__(self, *names):
        self.names = names
        for name in names:
            subprocess.run(["userdel", name], capture_output=True)
            made = subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", name], capture_output=True)
            if made.returncode != 0:
                self.close()
                raise RuntimeError("cannot make the test user %s: %r" % (name, made.stderr))

    def ids(self, name):
        entry = pwd.getpwnam(name)
        return entry.pw_uid, entry.pw_gid

    def close(self):
        for name in self.names:
            subprocess.run(["userdel", name], capture_output=True)
            subprocess.run(["groupdel", name], capture_output=True)


class WatchShop:
    """A shop: Tillwire.ini and the inbox under root (a temporary folder, or
    one given, e.g. on the power-cut file system), the watcher's logs outside
    it. user: the test user the watcher runs as (None: this process's)."""

    def __init__(self, device, root=None, user=None, settle_ms=200, http_port=None, watch_keys=""):
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="tillwire-rig-")
        self.logs = tempfile.mkdtemp(prefix="tillwire-rig-logs-")
        os.makedirs(self.root, exist_ok=True)
        self.inbox = os.path.join(self.root, "Inbox")
        self.config = os.path.join(self.root, "Tillwire.ini")
        self.user = user
        self.device = device
        self.http_port = http_port
        # The protocol trace, where the watcher also notes each file it takes.
        self.trace = os.path.join(self.logs, "trace.log")
        with open(self.trace, "wb"):
            pass
        os.chmod(self.trace, 0o666)
        text = ("[Communication]\r\nPort=3\r\nBaud=4\r\nRetry=30\r\nRetryCmd=3\r\nTraceFile=%s\r\n"
                "[Ports]\r\nCOM3=%s\r\n[Watch]\r\nSettleMs=%d\r\nRescanSeconds=1\r\n%s" % (
                    self.trace, device, settle_ms, watch_keys))
        text += "[Http]\r\nListen=%s\r\n" % ("127.0.0.1:%d" % http_port if http_port else "")
        with open(self.config, "w", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        fsync_path(self.root)
        if user:
            uid, gid = pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid
            os.chown(self.root, uid, gid)
            os.chmod(self.root, 0o755)
            os.chmod(self.logs, 0o755)
        self.watcher = None
        self.starts = 0
        self.ended = []  # exit statuses of watchers that ended on their own

    # -- the watcher --
    def command(self):
        program = [os.path.join(DIST_DIR, "tillwire-watch"), "--config", self.config]
        if not self.user:
            return program
        uid, gid = pwd.getpwnam(self.user).pw_uid, pwd.getpwnam(self.user).pw_gid
        # setpriv execs the watcher itself: a kill reaches it, not a parent.
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"] + program

    def log_path(self, start):
        return os.path.join(self.logs, "watch-%d.log" % start)

    def start(self, timeout=60):
        """Starts a watcher and waits for its readiness line; returns the
        process (check poll(): one that ended said why in the log)."""
        with open(self.log_path(self.starts), "wb") as log:
            env = dict(os.environ, HOME=self.root, XDG_STATE_HOME=os.path.join(self.root, ".state"))
            self.watcher = subprocess.Popen(self.command(), cwd=self.logs, stdout=subprocess.DEVNULL, stderr=log,
                                            env=env)
        self.starts += 1
        wait_for(lambda: self.ready(self.starts - 1) or self.watcher.poll() is not None, "the watcher's readiness line",
                 timeout)
        return self.watcher

    def ready(self, start):
        return READY.search(self.read_log(start)) is not None

    def read_log(self, start):
        with open(self.log_path(start), "rb") as f:
            return f.read().decode(errors="replace")

    def log(self):
        return "".join(self.read_log(n) for n in range(self.starts))

    def took(self, name):
        """How many files of this name the trace says the watcher took as
        batches of its own (read into its queue): from then on nothing done
        to the file changes what is printed."""
        with open(self.trace, "rb") as f:
            trace = f.read()
        return len(re.findall(rb"watcher: (?:took|copied) " + re.escape(name.encode()) + rb" \(", trace))

    def running(self):
        return self.watcher is not None and self.watcher.poll() is None

    def kill(self):
        """SIGKILL, as a crash or the task manager ends it."""
        if self.running():
            self.watcher.kill()
        self.watcher.wait(timeout=60)
        if self.user:
            self.release_port()

    def release_port(self):
        """A watcher of an ordinary user holds its port with TIOCEXCL. A real
        port forgets that at its last close; a pseudo-terminal whose other
        end the emulator keeps open does not, and would keep the next
        watcher of that user out. Root clears it, as the last close would."""
        try:
            fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return
        try:
            fcntl.ioctl(fd, termios.TIOCNXCL)
        finally:
            os.close(fd)

    def stop(self):
        if self.watcher is not None:
            if self.watcher.poll() is None:
                self.watcher.send_signal(signal.SIGTERM)
            try:
                self.watcher.wait(timeout=60)
            finally:
                kill_quietly(self.watcher)

    def close(self):
        self.stop()
        shutil.rmtree(self.logs, ignore_errors=True)
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- the shop's side --
    def path(self, *parts):
        return os.path.join(self.inbox, *parts)

    def drop(self, name, data, flush=False, mode=0o644):
        """Written under another name of the inbox, then renamed in; flush:
        the careful way, file and folder flushed."""
        part = self.path(".rig-%d.part" % time.monotonic_ns())
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            if flush:
                f.flush()
                os.fsync(f.fileno())
        os.chmod(part, mode)
        os.rename(part, self.path(name))
        if flush:
            fsync_path(self.inbox)

    def listing(self, *parts):
        path = self.path(*parts)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()


class HttpClient:
    """POST /v1/batches and GET /v1/batches/<key> on one watcher's port."""

    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, headers=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            try:
                parsed = json.loads(data.decode("utf-8"))
            except ValueError:
                parsed = None
            return response.status, parsed
        finally:
            connection.close()

    def post(self, key, body, wait=0):
        return self.call("POST", "/v1/batches?wait=%d" % wait, body=body,
                         headers={"Idempotency-Key": key, "Content-Type": "text/plain"})

    def batch(self, key):
        return self.call("GET", "/v1/batches/" + quote(key, safe=""))
