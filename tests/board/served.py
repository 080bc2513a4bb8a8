"""A machine that `scripts/board --serve` boots and keeps up, as a user
has it: its console's and module line's pseudo-terminals, and for a machine
with an SSH server the ssh:// address and options it prints."""

import re
import signal
import subprocess
import sys
from pathlib import Path

from boardlab import host

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "board"


class Served:
    """A machine that `scripts/board --serve` boots and leaves up, as a user
    practising the lab recipe would have it: its two pseudo-terminals."""

    def __init__(self, machine):
        # Told to power off (SIGTERM) when the test that started it dies,
        # even killed outright (a CTest time-out): no emulator outlives it.
        self.process = subprocess.Popen([host.SETPRIV, "--pdeathsig", "TERM", "--",
                                         sys.executable, str(SCRIPT), "--machine", machine.name, "--serve"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.ssh_url, self.ssh_options = None, []
        assert self.process.stdout is not None
        for line in self.process.stdout:
            found = re.search(r"is booting: its console \(\w+, 115200 baud\) on (\S+); its module port \S+ on "
                              r"(\S+)\. Ctrl-C \(or kill\) powers it off\.$", line)
            if found:
                self.console_path, self.module_path = found.groups()
                if not machine.network:
                    return
            # A machine with an SSH server: its address once the key is in.
            found = re.search(r" over SSH, as a networked board: --console (\S+) (.*)$", line)
            if found:
                self.ssh_url = found.group(1)
                self.ssh_options = found.group(2).split()[1::2]
                return
        raise RuntimeError(f"scripts/board --serve said {self.process.communicate()}")

    def close(self):
        """kill, as a user stops it in the background; what it said then."""
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=60)
        return self.process.returncode, out + err

    def stop(self):
        """close(), failing unless it ended well."""
        status, said = self.close()
        if status != 0:
            raise AssertionError(f"scripts/board --serve ended with {status}: {said!r}")
