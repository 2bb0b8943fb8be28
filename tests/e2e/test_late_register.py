"""A register busy printing answers every select late; its answers queue up on
the line, one a select, in order, without a number, and keep coming after a
run has let go of the port. Whatever a run believes about the line (what the
run before it left, written down or not; one answer slower than all before it;
answers held while a receipt prints), an old answer must never pass for the
status after a command: that prints the line again and answers it "Er".

Real driver processes against the emulator over a pseudo-terminal, the
emulator's journal as the witness. In every row each line is executed exactly
once and answered "Ok" with the status value the register had just before
executing it. A run may end in doubt (exit 6, no answer written); the row then
runs the same command file again, as the shop's program does, until it ends
with 0. TILLWIRE_SHOW_RUNS=1 prints each row's runs (command file, seconds,
exit status, what the driver said)."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import DriverFolder, on_wine  # noqa: E402
from test_late_between_runs import answers_of, assert_printed_once, batch  # noqa: E402

# Each wait for the ECR lasts 55 ms: 60 of them (3.3 s) outlast every
# register here, and keep a row within seconds.
COMMUNICATION = {"Retry": 60, "RetryCmd": 3}
# Runs of one command file before it must have ended with 0: a line in doubt
# is settled by the next run's status value.
RUNS_TO_SETTLE = 4
IN_DOUBT = 6
# A run's own bound: the longest wait for the register is a few seconds.
RUN_TIMEOUT = 120


class Row:
    """What the runs of one row share: the register (the emulator with the
    given options), the lock folder (where the device's record lives) and the
    configuration folders. Everything goes when the row ends."""

    def __init__(self, test, emulator_options):
        self.test = test
        self.ecr = Emulator(status=417, extra=emulator_options)
        self.root = tempfile.mkdtemp(prefix="tillwire-late-row-")
        self.lock_dir = os.path.join(self.root, "locks")
        os.mkdir(self.lock_dir)
        os.chmod(self.lock_dir, 0o1777)
        self.folders = []
        self.answers = {}
        self.runs = []  # (command file, seconds, exit status, what the driver said)

    def __enter__(self):
        try:
            self.ecr.__enter__()
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc):
        if os.environ.get("TILLWIRE_SHOW_RUNS"):
            print("\n  runs: %r" % (self.runs,), file=sys.stderr)
        self.ecr.__exit__(*exc)
        for folder in self.folders:
            folder.__exit__(None, None, None)
        shutil.rmtree(self.root, ignore_errors=True)

    def second_name(self):
        """Another name of the register's device: a symbolic link to it."""
        link = os.path.join(self.root, "ecr-again")
        os.symlink(self.ecr.port, link)
        return link

    def folder(self, port_number=3, ports=None):
        """A configuration folder of its own (its own Tillwire.ini and
        journal place) where COM3 is the register's device; ports: other
        [Ports] lines."""
        folder = DriverFolder()
        self.folders.append(folder)
        self.configure(folder, port_number, ports)
        return folder

    def configure(self, folder, port_number, ports=None):
        folder.write_ini(communication=dict(COMMUNICATION, Port=port_number, Baud=4),
                         ports=dict({"COM3": self.ecr.port}, **(ports or {})))

    def run_until_settled(self, folder, name, data):
        """Runs the command file until the driver ends with 0, as the shop's
        program does after exit 6; collects its answers."""
        folder.write_work_file(name, data)
        env = {"TILLWIRE_LOCK_DIR": self.lock_dir}
        results = []
        for _ in range(RUNS_TO_SETTLE):
            started = time.monotonic()
            result = folder.run(name, timeout=RUN_TIMEOUT, env=env)
            results.append((result.returncode, result.stderr.decode(errors="replace").strip()))
            self.runs.append((name, round(time.monotonic() - started, 1)) + results[-1])
            if result.returncode != IN_DOUBT:
                break
            self.test.assertEqual(folder.read_work_file(name), data, "no answer written while in doubt")
        self.test.assertEqual(results[-1][0], 0, "%s: %r; journal %r" % (name, results, self.ecr.journal()))
        self.answers.update(answers_of(folder.read_work_file(name)))
        return results

    def memories(self):
        """The files in which runs leave what the line still owes: one per
        configuration beside Tillwire.ini, or the device's record in the
        machine-wide lock folder (beside the port locks)."""
        paths = [os.path.join(f.program_dir, "Tillwire-line.state") for f in self.folders]
        paths += [os.path.join(self.lock_dir, n) for n in os.listdir(self.lock_dir) if not n.startswith("LCK..")]
        return [path for path in paths if os.path.isfile(path)]

    def assert_each_line_once(self):
        try:
            assert_printed_once(self.test, self.ecr, self.answers)
        except AssertionError as failure:
            raise AssertionError("%s\nruns: %r\nanswers: %r" % (failure, self.runs, self.answers)) from None


# What can become of the memory between two runs. Each returns whether it
# changed anything.
def delete(path):
    os.remove(path)
    return True


def overwrite_with_garbage(path):
    with open(path, "wb") as f:
        f.write(b"\x00\xff?\tnot\ta\tline\tmemory\n" * 3)
    return True


def cut_short(path):
    size = os.path.getsize(path)
    os.truncate(path, size // 2)
    return size > 0


def zero_owed_count(path):
    """The count of answers owed set to 0, everything else (a checksum
    included) left as it was: "owed N" lines, or the third field of a
    tab-separated line per port."""
    with open(path, "rb") as f:
        text = f.read()
    lines = []
    for line in text.split(b"\n"):
        fields = line.split(b"\t")
        if len(fields) == 5:
            fields[2] = b"0"
            line = b"\t".join(fields)
        lines.append(re.sub(rb"^owed \d+$", b"owed 0", line))
    changed = b"\n".join(lines)
    with open(path, "wb") as f:
        f.write(changed)
    return changed != text


DAMAGE = (delete, overwrite_with_garbage, cut_short, zero_owed_count)

# The register of the rows between runs: every answer 2.5 s late. A run
# selects every 55 ms until the first answer comes, and leaves most of those
# answers on their way when it ends.
LATE_BETWEEN_RUNS = ["--late", "2500"]


@unittest.skipIf(on_wine(), "Linux driver; the link is the same code")
class WhatTheRunBeforeLeft(unittest.TestCase):
    """a.inp, then b.inp at once, while answers a.inp's run asked for are
    still on their way."""

    def test_memory_lost_or_damaged(self):
        for damage in DAMAGE:
            with self.subTest(damage=damage.__name__), Row(self, LATE_BETWEEN_RUNS) as row:
                folder = row.folder()
                row.run_until_settled(folder, "a.inp", batch("A", 1))
                memories = row.memories()
                self.assertTrue(memories, "a run leaves a memory of the line")
                self.assertTrue(any([damage(path) for path in memories]), memories)
                row.run_until_settled(folder, "b.inp", batch("B", 1))
                row.assert_each_line_once()

    def test_same_device_under_a_second_port_name(self):
        with Row(self, LATE_BETWEEN_RUNS) as row:
            ports = {"COM2": row.second_name()}
            folder = row.folder(3, ports)
            row.run_until_settled(folder, "a.inp", batch("A", 1))
            row.configure(folder, 2, ports)
            row.run_until_settled(folder, "b.inp", batch("B", 1))
            row.assert_each_line_once()

    def test_same_device_from_a_second_configuration(self):
        with Row(self, LATE_BETWEEN_RUNS) as row:
            row.run_until_settled(row.folder(), "a.inp", batch("A", 1))
            row.run_until_settled(row.folder(), "b.inp", batch("B", 1))
            row.assert_each_line_once()

    def test_owed_answers_later_than_any_delay_seen(self):
        # Every answer 200 ms late; after a command the register confirms it
        # with the next answer, then prints for 1.9 s while the answers it
        # owes wait: longer than any delay a run has seen from it.
        with Row(self, ["--late", "200", "--hold-after-command", "1900"]) as row:
            folder = row.folder()
            for name, count in (("a.inp", 2), ("b.inp", 2), ("c.inp", 1)):
                row.run_until_settled(folder, name, batch(name[0].upper(), count))
            row.assert_each_line_once()


@unittest.skipIf(on_wine(), "Linux driver; the link is the same code")
class OneRun(unittest.TestCase):
    def test_one_answer_slower_than_all_before_it(self):
        # Every answer 200 ms late but the second: it comes 1 s (3 s) late,
        # and the answers after it wait for it.
        for delays in ("200,1000,200", "200,3000,200"):
            with self.subTest(late_answers=delays), Row(self, ["--late-answers", delays]) as row:
                row.run_until_settled(row.folder(), "s.inp", batch("S", 3))
                row.assert_each_line_once()


if __name__ == "__main__":
    unittest.main()
