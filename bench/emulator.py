"""The ECR emulator as the benchmarks start and stop it: on a pseudo-terminal
of its own whose link is FOLDER/ecr, its log in FOLDER/emulator.log."""

import os
import signal
import subprocess
import sys


class Emulator:
    """ecr-emulator running for one measurement. options are further
    command-line options (--burst 1, --die-after 3, ...). The idle time-out
    only ends an emulator its benchmark could not stop."""

    def __init__(self, program, folder, *options, idle_timeout=600, log=True):
        self.link = os.path.join(folder, "ecr")
        self.log = os.path.join(folder, "emulator.log") if log else None
        command = [program, "--link", self.link, "--idle-timeout", str(idle_timeout)]
        if self.log:
            command += ["--log", self.log]
        self.process = subprocess.Popen(command + [str(option) for option in options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The emulator prints its link's name once the terminal is ready.
        if not self.process.stdout.readline().strip():
            self.process.kill()
            sys.exit("the emulator did not start: %s" % self.process.stderr.read().decode(errors="replace"))

    def stop(self):
        """Ends the emulator (it writes its summary to the log on SIGTERM) and
        returns the log's text, or "" when it keeps none."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        if not self.log:
            return ""
        with open(self.log, encoding="latin-1") as f:
            return f.read()
