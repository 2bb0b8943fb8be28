"""A model-based test of the Linux watcher: sequences of what shops, their
droppers and their computers do, made from a seed, played against the real
tillwire-watch and the emulator, and checked against the emulator's journal.

A sequence drops files under names that collide with the watcher's own
conventions (claim stamps, http-, leading dots, its temporary names, why
notes, Done's numbering, Unicode, the longest names, upper-case extensions),
files it cannot read, that grow or are swapped after their claim, that have a
second name or a 0 byte; makes folders and FIFOs in advance at Answers and
Done names; posts HTTP batches with keys and posts them again; kills the
watcher at moments chosen by events (lines executed, files claimed), stops
and restarts it, and cuts the power (the FUSE file system of powercut_fs.py;
those rounds are skipped without /dev/fuse). After it:

- no line is executed twice, and only lines that may be executed are;
- every command file is executed whole, once, its answer in Answers; every
  other file in Failed with its reason beside it, nothing of it executed;
- every dropped file reaches Done or Failed, and every HTTP batch its result,
  within a bound: the queue never sticks.

In CI: a fixed seed and a few rounds (about two minutes). By hand:
  TILLWIRE_MODEL_ROUNDS=50 TILLWIRE_MODEL_SEED=7 python3 test_watch_model.py
  TILLWIRE_MODEL_SKIP=http-name,unreadable  leaves kinds of drops out (also
  answers-dir, swap, nul, temp-names, note-names; notes: no check of the notes)
  TILLWIRE_MODEL_CUT_EVERY=1  every round on the power-cut file system (default 3)
  TILLWIRE_MODEL_VERBOSE=1  a line for each round: steps, lines, starts, files
  TILLWIRE_MODEL_SHRINK=1  shrinks a failing sequence and prints it, to be
  kept below as a fixed case."""

import json
import os
import random
import re
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import on_wine  # noqa: E402
from test_watch_power_cut import PowerCutFs, why_no_fuse  # noqa: E402
from watch_rig import HttpClient, TestUsers, WatchShop, free_port, fsync_path, tagged_lines  # noqa: E402

SEED = int(os.environ.get("TILLWIRE_MODEL_SEED", "20261218"))
ROUNDS = int(os.environ.get("TILLWIRE_MODEL_ROUNDS", "0"))  # 0: the CI rounds below
SKIP = set(filter(None, os.environ.get("TILLWIRE_MODEL_SKIP", "").split(",")))
SHRINK = os.environ.get("TILLWIRE_MODEL_SHRINK") == "1"
# Every how many rounds one plays on the power-cut file system (1: all).
VERBOSE = os.environ.get("TILLWIRE_MODEL_VERBOSE") == "1"  # a line for each round
CUT_EVERY = max(1, int(os.environ.get("TILLWIRE_MODEL_CUT_EVERY", "3")))
# One user per test process: two runs on one machine never share it.
WATCHER_USER = "tw-model-%d" % os.getpid()
# How long the queue may take to empty after the last step, besides a few
# seconds per batch: far more than printing needs on a loaded machine.
DRAIN_S = 40
# How long a step waits for its event (a line executed, a claim) before it
# goes on without it: the model never assumes how fast the watcher is.
EVENT_S = 30

# Kinds of drops: what a file is, and what must come of it.
PRINTED = ("plain", "grow", "swap")          # executed whole, once, answered
REFUSED = ("unreadable", "hardlink", "nul", "garbage", "long")  # Failed, not executed (nul: not past the 0)


def numbered(name, n):
    """Done's and Failed's n-th file of a name: x.inp, x-2.inp, x-3.inp."""
    stem, dot, extension = name.rpartition(".")
    return "%s-%d.%s" % (stem, n, extension) if stem else "%s-%d" % (name, n)


def name_for(rng, kind, n, before=()):
    """A name that collides with one of the watcher's conventions, or with
    what it makes of a name dropped before (names in before)."""
    if before and kind != "long" and rng.random() < 0.3:
        earlier = rng.choice([b for b in before if len(expand(b)) < 220] or ["s%d.inp" % n])
        return rng.choice([earlier + ".why.txt", numbered(earlier, 2)] if "note-names" not in SKIP
                          else [numbered(earlier, 2)])
    if kind == "long":
        return "L%d-l*%d.inp" % (n, 255 - len("L%d-" % n) - len(".inp") - rng.randint(0, 20))
    pool = [
        lambda: "s%d.inp" % n,
        lambda: "%020d-s%d.inp" % (rng.randrange(10 ** 19), n),   # a claim's stamp, as the watcher writes it
        lambda: "http-%d.txt" % n,                                # the watcher's name for HTTP batches
        lambda: ".lead%d.inp" % n,
        lambda: ".tillwire-watch-%d.inp" % n,                     # the watcher's temporary names
        lambda: "s%d.inp.why.txt" % n,                            # a note's name in Failed
        lambda: "s%d-2.inp" % n,                                  # Done's second of a name
        lambda: "vânzare-ţ%d.inp" % n,
        lambda: "売上%d.txt" % n,
        lambda: "S%d.INP" % n,
        lambda: "s%d.Bon" % n,
        lambda: "N%d-n*%d.inp" % (n, 234 - len("N%d-" % n) - len(".inp")),  # the longest a claim carries
    ]
    name = rng.choice(pool)()
    if "temp-names" in SKIP and name.startswith(".tillwire-watch-") or "note-names" in SKIP and ".why." in name:
        return "s%d.inp" % n
    return name


def expand(name):
    """Names as the sequences write them: "l*230" is 230 letters l."""
    return re.sub(r"(\w)\*(\d+)", lambda m: m.group(1) * int(m.group(2)), name)


def generate(rng, steps, power_cut, as_user):
    """A sequence of steps (lists, so that it prints as JSON)."""
    # "swap" leaves out every change after the claim (a swap, an append).
    kinds = [k for k in PRINTED + REFUSED if k not in SKIP and not (k == "grow" and "swap" in SKIP)]
    if not as_user:
        kinds = [k for k in kinds if k != "unreadable"]
    sequence, names, keys = [], [], []
    for n in range(steps):
        roll = rng.random()
        if roll < 0.55 or not names:
            kind = rng.choice(kinds + ["plain"] * 4)  # mostly files to print, the rest hostile
            name = name_for(rng, kind, n, names)
            if "http-name" in SKIP and name.startswith("http-"):
                name = "s%d.inp" % n
            reusable = [m for m in names if len(expand(m).encode()) <= 234]
            if rng.random() < 0.15 and reusable and kind != "long":
                name = rng.choice(reusable)  # a name dropped before, once that one has left the inbox
            if rng.random() < 0.25 and kind in PRINTED + ("garbage",) and len(expand(name)) < 230:
                forms = ["dir"] if power_cut else ["dir", "fifo"]
                if "answers-dir" in SKIP:
                    forms = ["fifo"] if not power_cut else []
                if forms:
                    sequence.append(["premake", rng.choice(["Answers", "Done"]), name, rng.choice(forms)])
            names.append(name)
            sequence.append(["drop", name, kind, rng.randint(1, 6)])
        elif roll < 0.70:
            if keys and rng.random() < 0.3:
                sequence.append(["repost", rng.choice(keys)])
            else:
                keys.append("key-%d" % n)
                sequence.append(["post", keys[-1], rng.randint(1, 3)])
        elif roll < 0.85:
            sequence.append(["kill", rng.choice(["lines", "claim"]), rng.randint(0, 4)])
        elif roll < 0.92:
            sequence.append(rng.choice([["stop"], ["wait"]]))
        elif power_cut:
            sequence.append(["cut", rng.randint(0, 4), rng.random() < 0.5])
        else:
            sequence.append(["kill", "lines", rng.randint(0, 2)])
    return sequence


def until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def text(lines):
    return b"".join(line + b"\r\n" for line in lines)


def body_of(line):
    return "F;" + line.split(b";", 1)[1].decode().upper()


class Batch:
    """What one step sent the watcher's way, and what may come of it."""

    def __init__(self, tag, kind, name=None, key=None):
        self.tag, self.kind, self.name, self.key = tag, kind, name, key
        self.lines = []        # executed whole, once (a command file's)
        self.never = []        # never executed
        self.maybe = []        # executed at most once (before a 0 byte)
        self.tags = {tag}      # what its content may hold where it ends up
        self.blocked = False   # a folder or FIFO made in advance at its Answers name


class Round:
    """One sequence played against one emulator and one watcher."""

    def __init__(self, sequence, fs=None, user=None):
        self.sequence, self.fs, self.user = sequence, fs, user
        self.batches = []
        self.problems = []
        self.premade = {}

    # -- playing --
    def play(self):
        with Emulator(status=417) as ecr:
            self.ecr = ecr
            os.chmod(ecr.port, 0o666)
            root = None
            if self.fs:
                root = tempfile.mkdtemp(prefix="shop-", dir=self.fs.mount)
            self.port = free_port()
            self.shop = WatchShop(ecr.port, root=root, user=self.user, http_port=self.port)
            self.outside = tempfile.mkdtemp(prefix="outside-", dir=self.fs.mount if self.fs else None)
            if self.fs:
                fsync_path(self.fs.mount)  # the shop's folder itself survives a cut
            try:
                self.client = HttpClient(self.port)
                if not self.restart("the first start"):
                    return self.problems
                for number, step in enumerate(self.sequence):
                    getattr(self, "do_" + step[0])(number, *step[1:])
                    if self.problems:
                        break
                    if not self.shop.running():
                        self.problems.append("crash: the watcher ended on its own after step %d (%s): %s" % (
                            number, step, self.shop.log()[-2000:]))
                        break
                if not self.problems:
                    self.drain()
                    self.check()
                self.summary = "%d steps, %d lines executed, %d starts, Done %d, Failed %d, HTTP %d" % (
                    len(self.sequence), len(self.executed()), self.shop.starts, len(self.shop.listing("Done")),
                    len([n for n in self.shop.listing("Failed") if not n.endswith(".why.txt")]),
                    len([b for b in self.batches if b.key]))
            finally:
                self.shop.close()
                shutil.rmtree(self.outside, ignore_errors=True)
                if root:
                    shutil.rmtree(root, ignore_errors=True)
        return self.problems

    def restart(self, why):
        self.shop.start()
        if not self.shop.running():
            self.problems.append("crash: the watcher did not start (%s): %s" % (why, self.shop.log()[-2000:]))
            return False
        return True

    def flush_folder(self, *parts):
        if self.fs:
            fsync_path(self.shop.path(*parts))

    def do_premake(self, number, folder, name, form):
        name = expand(name)
        path = self.shop.path(folder, name)
        if os.path.lexists(path):
            return
        if form == "dir":
            os.mkdir(path)
        else:
            os.mkfifo(path)
        self.flush_folder(folder)
        if folder == "Answers":
            self.premade[name] = folder
            # An earlier file of that name may not be delivered yet.
            for batch in self.batches:
                if batch.name == name:
                    batch.blocked = True

    def do_drop(self, number, name, kind, count):
        name = expand(name)
        tag = "D%d" % number
        batch = Batch(tag, kind, name=name)
        lines = tagged_lines(tag, count)
        data = text(lines)
        if kind in PRINTED:
            batch.lines = lines
        elif kind == "nul":
            at = random.Random(number).randrange(count)
            data = text(lines[:at]) + lines[at] + b"\0" + tag.encode() + b"\r\n" + text(lines[at + 1:])
            batch.maybe, batch.never = lines[:at + 1], lines[at + 1:]
        elif kind == "garbage":
            data = b"no command file here %s\r\n" % tag.encode()
        else:
            batch.never = lines
        # A folder or FIFO at its Answers name stays there for later drops too.
        batch.blocked = self.premade.get(name) == "Answers"
        # A name dropped before: once that file has left the inbox.
        until(lambda: not os.path.lexists(self.shop.path(name)), EVENT_S)
        if kind == "hardlink":
            other = os.path.join(self.outside, tag)
            with open(other, "wb") as f:
                f.write(data)
                if self.fs:
                    f.flush()
                    os.fsync(f.fileno())
            os.link(other, self.shop.path(name))
            if self.fs:
                # Both names durable: a cut leaves a file of two names.
                fsync_path(self.outside)
                fsync_path(self.shop.inbox)
        elif kind == "unreadable":
            self.shop.drop(name, data, flush=bool(self.fs), mode=0o600)
        else:
            taken_before = self.shop.took(name)
            self.shop.drop(name, data, flush=bool(self.fs))
        self.batches.append(batch)
        if kind in ("grow", "swap"):
            self.change_after_claim(batch, name, kind, taken_before)

    def claimed_as(self, name):
        """The newest claim of a name (claims sort by their stamps)."""
        claims = [c for c in self.shop.listing("Printing") if c[20:21] == "-" and c[21:] == name]
        return claims[-1] if claims else None

    def change_after_claim(self, batch, name, kind, taken_before):
        # Once the watcher says it took this file (and while the claimed file
        # is still in Printing): from then on the batch is its own.
        if not until(lambda: self.shop.took(name) > taken_before, EVENT_S):
            return
        claimed = self.claimed_as(name)
        if claimed is None:
            return
        path = self.shop.path("Printing", claimed)
        try:
            if kind == "grow":
                more = tagged_lines("G" + batch.tag[1:], 2)
                with open(path, "ab") as f:
                    f.write(text(more))
                batch.never += more
            else:
                other = tagged_lines("S" + batch.tag[1:], 2)
                swap = self.shop.path("Printing", ".swap")
                with open(swap, "wb") as f:
                    f.write(text(other))
                os.rename(swap, path)
                batch.never += other
                batch.tags.add("S" + batch.tag[1:])
        except FileNotFoundError:
            pass  # printed and moved to Done meanwhile

    def do_post(self, number, key, count):
        tag = "H%d" % number
        batch = Batch(tag, "http", key=key)
        batch.lines = tagged_lines(tag, count)
        batch.body = text(batch.lines)
        self.post(batch)
        self.batches.append(batch)

    def do_repost(self, number, key):
        for batch in self.batches:
            if batch.key == key:
                self.post(batch)

    def post(self, batch):
        try:
            status, answer = self.client.post(batch.key, batch.body)
        except OSError as e:
            self.problems.append("http: POST %s: %s" % (batch.key, e))
            return
        if status not in (200, 202, 409):
            self.problems.append("http: POST %s answered %s %s" % (batch.key, status, answer))

    def executed(self):
        return [body for _, body, _, _ in self.ecr.journal()]

    def twice(self):
        executed = self.executed()
        return len(executed) != len(set(executed))

    def pending(self):
        inbox = [n for n in self.shop.listing() if re.search(r"(?i)\.(inp|bon|txt)$", n)]
        return bool(inbox or self.shop.listing("Printing") or self.http_unfinished())

    def http_unfinished(self):
        unfinished = []
        for batch in self.batches:
            if batch.key is None:
                continue
            try:
                status, answer = self.client.batch(batch.key)
            except OSError:
                return ["(no answer)"]
            if status != 200 or answer.get("state") not in ("done", "failed"):
                unfinished.append(batch.key)
        return unfinished

    def wait_moment(self, event, count):
        """Waits for the moment of a kill or cut: count more lines executed,
        or every dropped file claimed; goes on after EVENT_S without it."""
        if event == "lines":
            seen = len(self.ecr.journal())
            until(lambda: len(self.ecr.journal()) >= seen + count or not self.pending(), EVENT_S)
        else:
            until(lambda: not [n for n in self.shop.listing() if re.search(r"(?i)\.(inp|bon|txt)$", n)], EVENT_S)

    def do_kill(self, number, event, count):
        self.wait_moment(event, count)
        self.shop.kill()
        self.restart("after a kill at step %d" % number)

    def do_wait(self, number):
        """Until nothing is queued, bounded: a step that lets the watcher
        finish what it has before the next one."""
        until(lambda: not self.pending() or not self.shop.running(), DRAIN_S)

    def do_stop(self, number):
        self.shop.stop()
        code = self.shop.watcher.returncode
        if code != 0:
            self.problems.append("stop: SIGTERM ended the watcher with %s: %s" % (code, self.shop.log()[-2000:]))
            return
        self.restart("after a stop at step %d" % number)

    def do_cut(self, number, count, torn):
        if not self.fs:
            return self.do_kill(number, "lines", count)
        self.wait_moment("lines", count)
        self.shop.kill()
        self.fs.cut(number if torn else None)
        self.restart("after a power cut at step %d" % number)

    def drain(self):
        bound = DRAIN_S + 3 * len(self.batches)
        if not until(lambda: not self.pending() or not self.shop.running() or self.twice(), bound):
            self.problems.append("stuck: after %d s still queued: inbox %s, Printing %s, HTTP %s; log: %s" % (
                bound, self.shop.listing(), self.shop.listing("Printing"), self.http_unfinished(),
                self.shop.log()[-3000:]))
        elif not self.shop.running():
            self.problems.append("crash: the watcher ended on its own: %s" % self.shop.log()[-2000:])
        # A file is moved to Failed before its note is written beside it.
        until(lambda: not self.without_note(), EVENT_S)

    def without_note(self):
        failed = self.shop.listing("Failed")
        return [n for n in failed if not n.endswith(".why.txt") and len(n.encode()) + len(".why.txt") <= 255
                and n + ".why.txt" not in failed]

    # -- checking --
    def check(self):
        executed = self.executed()
        twice = sorted({b for b in executed if executed.count(b) > 1})
        if twice:
            self.problems.append("twice: executed more than once: %s" % twice)
        allowed = {body_of(line) for b in self.batches for line in b.lines + b.maybe}
        unexpected = [b for b in executed if b not in allowed]
        if unexpected:
            self.problems.append("unexpected: executed what must not be: %s" % unexpected)
        ended = self.where_they_ended()
        for batch in self.batches:
            what = "%s %s (%s)" % (batch.tag, batch.name or batch.key, batch.kind)
            missing = [line for line in batch.lines if body_of(line) not in executed]
            if missing:
                self.problems.append("lost: %s: lines never executed: %s" % (what, missing))
            if batch.key is not None:
                self.check_http(batch, what)
                continue
            places = ended.get(batch.tag, [])
            if len(places) != 1:
                self.problems.append("lost: %s ended in %s (once in Done or Failed wanted)" % (what, places or "no folder"))
                continue
            folder, entry = places[0]
            if batch.kind in PRINTED and folder != "Done" and not batch.blocked:
                self.problems.append("failed: %s went to %s/%s" % (what, folder, entry))
            if batch.kind in REFUSED and folder != "Failed":
                self.problems.append("printed: %s went to %s/%s" % (what, folder, entry))
            if folder == "Failed" and len(entry.encode()) + len(".why.txt") <= 255 and "notes" not in SKIP and \
                    not os.path.isfile(self.shop.path("Failed", entry + ".why.txt")):
                self.problems.append("why: %s in Failed as %s without its note" % (what, entry))
            if batch.kind in PRINTED and not batch.blocked and self.last_of_its_name(batch):
                self.check_answer(batch, what)

    def last_of_its_name(self, batch):
        return [b for b in self.batches if b.name == batch.name][-1] is batch

    def where_they_ended(self):
        """Tag -> [(folder, entry)] for every file in Done and Failed."""
        ended = {}
        for folder in ("Done", "Failed"):
            for entry in self.shop.listing(folder):
                path = self.shop.path(folder, entry)
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if not data.startswith((b"F,1,_ __;", b"no command file here")):
                    continue  # a note of the watcher's (it may quote the answer), not a dropped file
                for tag in set(re.findall(rb";([DSG]\d+)-\d|file here (D\d+)", data)):
                    for t in tag:
                        if t:
                            ended.setdefault(t.decode(), []).append((folder, entry))
        result = {}
        for batch in self.batches:
            places = []
            for t in batch.tags:
                places += ended.get(t, [])
            result[batch.tag] = sorted(set(places))
        return result

    def check_answer(self, batch, what):
        path = self.shop.path("Answers", batch.name)
        if not os.path.isfile(path):
            self.problems.append("answer: %s has no answer in Answers" % what)
            return
        with open(path, "rb") as f:
            answer = f.read().split(b"\r\n")
        wanted = [line.split(b";", 1)[1] for line in batch.lines]
        got = [line.split(b";", 1)[1] for line in answer if b" Ok;" in line]
        if got != wanted:
            self.problems.append("answer: %s answered %r" % (what, answer))

    def check_http(self, batch, what):
        try:
            status, answer = self.client.batch(batch.key)
        except OSError as e:
            self.problems.append("http: %s: %s" % (what, e))
            return
        if status != 200 or answer.get("state") != "done":
            self.problems.append("http: %s is %s %s" % (what, status, answer))


def shrink(sequence, problem_kind, play):
    """The smallest sequence (dropping steps one at a time, then halves)
    whose play still shows a problem of the same kind."""
    def fails(candidate):
        problems = play(candidate)
        return any(p.startswith(problem_kind) for p in problems)
    current = list(sequence)
    changed = True
    while changed:
        changed = False
        for size in (len(current) // 2, 1):
            start = 0
            while size and start < len(current):
                candidate = current[:start] + current[start + size:]
                if candidate and fails(candidate):
                    current = candidate
                    changed = True
                else:
                    start += size
    return current


# Sequences the model found, kept as they were shrunk: (what, power cut, steps).
FIXED = [
    ("a file named like the watcher's HTTP batches", False,
     [["drop", "http-1.txt", "plain", 1], ["drop", "s1.inp", "plain", 1]]),
    ("a file the watcher cannot read", False,
     [["drop", "s0.inp", "unreadable", 1], ["drop", "s1.inp", "plain", 1]]),
    ("a folder at the answer's name", False,
     [["premake", "Answers", "s0.inp", "dir"], ["drop", "s0.inp", "plain", 1], ["drop", "s1.inp", "plain", 1]]),
    ("a claimed file that grows while queued", False,
     [["drop", "s0.inp", "plain", 4], ["drop", "s1.inp", "grow", 1]]),
    ("a 0 byte before the last line", False,
     [["drop", "s0.inp", "nul", 4]]),
    ("a file in Failed named like the watcher's temporary files, at the next start", False,
     [["drop", ".tillwire-watch-0.inp", "garbage", 1], ["wait"], ["stop"]]),
    ("an answer named like the watcher's temporary files, at the next start", False,
     [["drop", ".tillwire-watch-0.inp", "plain", 1], ["wait"], ["stop"]]),
    ("a file in Failed named like the note of a file that fails after it", False,
     [["drop", "s0.inp.why.txt", "garbage", 1], ["wait"], ["drop", "s0.inp", "garbage", 1]]),
    ("an answer named like the 0-byte note of a later file's answer", False,
     [["drop", "x.inp.why.txt", "plain", 1], ["wait"], ["drop", "x.inp", "plain", 1]]),
    # Killed as soon as the refused file left the inbox: between its move
    # to Failed and its note (not hit every time).
    ("killed between a refused file's move to Failed and its note", False,
     [["drop", "s0.inp", "hardlink", 1], ["kill", "claim", 0], ["drop", "s2.inp", "hardlink", 1],
      ["kill", "claim", 0], ["drop", "s4.inp", "hardlink", 1], ["kill", "claim", 0]]),
]


@unittest.skipIf(on_wine(), "the Linux watcher")
class WatchModel(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.users = TestUsers(WATCHER_USER) if TestUsers.usable() else None
        cls.fs = None if why_no_fuse() else PowerCutFs()

    @classmethod
    def tearDownClass(cls):
        if cls.fs:
            cls.fs.close()
        if cls.users:
            cls.users.close()

    def play(self, sequence, power_cut):
        user = WATCHER_USER if self.users and not power_cut else None
        return Round(sequence, fs=self.fs if power_cut else None, user=user).play()

    def run_sequence(self, sequence, power_cut, label):
        round_ = Round(sequence, fs=self.fs if power_cut else None,
                       user=WATCHER_USER if self.users and not power_cut else None)
        problems = round_.play()
        if VERBOSE:
            print("\n%s%s: %s; %s" % (label, " (power cuts)" if power_cut else "", getattr(round_, "summary", ""),
                                      "%d problems" % len(problems)), file=sys.stderr)
        if problems and SHRINK:
            kind = problems[0].split(":", 1)[0]
            small = shrink(sequence, kind, lambda s: self.play(s, power_cut))
            print("\n%s: shrunk to %s%s" % (label, "power_cut " if power_cut else "", json.dumps(small)),
                  file=sys.stderr)
        self.assertEqual(problems, [], "%s\nsequence (power cut: %s): %s" % (label, power_cut, json.dumps(sequence)))

    def test_generated_sequences(self):
        rounds = ROUNDS or 12
        failed = 0
        for n in range(rounds):
            if failed >= 3 and not ROUNDS:
                break  # three failing rounds say enough, within the test's time
            power_cut = n % CUT_EVERY == CUT_EVERY - 1
            rng = random.Random("%d/%d" % (SEED, n))
            with self.subTest(round=n, power_cut=power_cut):
                if power_cut and not self.fs:
                    self.skipTest(why_no_fuse())
                sequence = generate(rng, rng.randint(8, 14), power_cut, self.users is not None and not power_cut)
                failed += 1
                self.run_sequence(sequence, power_cut, "seed %d round %d" % (SEED, n))
                failed -= 1

    def test_sequences_found_before(self):
        for name, power_cut, sequence in FIXED:
            with self.subTest(name):
                if power_cut and not self.fs:
                    self.skipTest(why_no_fuse())
                if any(s[0] == "drop" and s[2] == "unreadable" for s in sequence) and not self.users:
                    self.skipTest("needs root, useradd and setpriv for the watcher's test user")
                self.run_sequence(sequence, power_cut, name)


if __name__ == "__main__":
    unittest.main()
