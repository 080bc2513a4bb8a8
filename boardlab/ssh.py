"""A board's shell reached over SSH, for a board on the network with no
console cable: `ssh://[USER@]HOST[:PORT]` in place of a console.

The system's OpenSSH client makes one session for the whole run, with a
terminal on the board (-tt), so that the shell driver sees a prompt and
an echo as on a serial console. The user's own configuration holds as for
any ssh command (~/.ssh/config, the agent, keys, known_hosts); the tool
adds only what keeps it from ever waiting on a question: host keys are
checked strictly (an unknown or changed one is refused, never accepted on
the user's behalf), and without a password nothing is asked. A password
goes to OpenSSH through SSH_ASKPASS, from this process's environment,
never on a command line.
"""

import os
import re
import select
import signal
import subprocess
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

from .errors import BoardError
from .line import NETWORK_DELAY, LineGone, write_all

CONNECT_TIMEOUT = 10
ASKPASS = Path(__file__).with_name("askpass")
# Where the askpass helper finds the password: the ssh process's own
# environment, which only its user can read.
ASKPASS_VARIABLE = "JIXIN_SSH_PASSWORD"
# Where a user gives a board's password, for a login prompt or SSH, off the
# command line.
BOARD_PASSWORD_VARIABLE = "JIXIN_BOARD_PASSWORD"
PASSWORD_FROM = f"--password-file FILE or {BOARD_PASSWORD_VARIABLE}"


def parse(url: str) -> Tuple[Optional[str], str, Optional[int]]:
    """ssh://[USER@]HOST[:PORT] -> (user, host, port)."""
    found = re.fullmatch(r"ssh://(?:([^@/:\s]+)@)?([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\])(?::(\d+))?/?", url)
    if not found or found.group(2).startswith("-"):
        raise BoardError(f"{url}: a board over SSH is ssh://[USER@]HOST[:PORT]")
    user, host, port = found.groups()
    return user, host.strip("[]"), int(port) if port else None


def destination(url: str) -> str:
    """What the user types to reach the board with ssh: [USER@]HOST, with
    -p PORT when the port is not 22."""
    user, host, port = parse(url)
    return f"{user + '@' if user else ''}{host}" + (f" -p {port}" if port else "")


def command(url: str, options: Sequence[str] = (), password: Optional[str] = None) -> List[str]:
    """The ssh command line for the board's session."""
    user, host, port = parse(url)
    args = ["ssh", "-tt", "-e", "none",
            # Never a question: an unknown or changed host key is refused.
            "-o", "StrictHostKeyChecking=yes", "-o", f"ConnectTimeout={CONNECT_TIMEOUT}",
            # A board that reboots or a network that goes is noticed.
            "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"]
    args += ["-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1"] if password else ["-o", "BatchMode=yes"]
    for option in options:
        args += ["-o", option]
    if port:
        args += ["-p", str(port)]
    return args + (["-l", user] if user else []) + ["--", host]


def why(said: str, url: str, password: Optional[str]) -> str:
    """OpenSSH's failure, as what the user acts on."""
    if "REMOTE HOST IDENTIFICATION HAS CHANGED" in said:
        return (f"its host key has changed: check why, then mend the entry with 'ssh {destination(url)}' "
                "(it names the line of known_hosts)")
    if "Host key verification failed" in said or "host key is known" in said:
        return f"its host key is not known here: connect once with 'ssh {destination(url)}' and check the key"
    if "Permission denied" in said:
        return ("the board refused the password" if password else
                f"the board refused the login (if it takes a password, give it with {PASSWORD_FROM})")
    if "Connection refused" in said:
        return "connection refused"
    if "timed out" in said:
        return f"no answer within {CONNECT_TIMEOUT} s"
    lines = [line.strip() for line in said.splitlines()
             if line.strip() and not line.startswith(("Warning: Permanently added", "Pseudo-terminal"))]
    return lines[-1] if lines else "ssh ended without a word"


class SshLine:
    """The board's shell over one SSH session, as a console line: bytes in
    the chunks they come, the session's end as LineGone with OpenSSH's
    reason."""

    delay = NETWORK_DELAY
    settable = False

    def __init__(self, url: str, options: Sequence[str] = (), password: Optional[str] = None,
                 role: str = "console") -> None:
        self.name = url
        self.role = role
        self._password = password
        env = dict(os.environ)
        if password:
            env.update({"SSH_ASKPASS": str(ASKPASS), "SSH_ASKPASS_REQUIRE": "force", ASKPASS_VARIABLE: password})
        self._wake_read, self._wake_write = os.pipe()
        try:
            # A session of its own: no terminal of ours for ssh to ask on,
            # and the user's Ctrl-C reaches the tool, not the session.
            self._process = subprocess.Popen(command(url, options, password), stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                             start_new_session=True)
        except FileNotFoundError:
            os.close(self._wake_read)
            os.close(self._wake_write)
            raise BoardError("ssh is not installed: run scripts/setup as root (it installs openssh-client)") from None
        assert self._process.stdin and self._process.stdout and self._process.stderr
        self._in, self._stdout, self._err = self._process.stdin, self._process.stdout, self._process.stderr
        self._out = self._stdout.fileno()
        self._first = b""
        self._closed = False
        # Connected and logged in once the board's shell says anything;
        # ssh gives up within its connect time-out and one password.
        ready, _, _ = select.select([self._out], [], [], CONNECT_TIMEOUT + 20)
        chunk = os.read(self._out, 65536) if ready else b""
        if not chunk:
            reason = self._ended() if ready else f"no shell within {CONNECT_TIMEOUT + 20} s"
            self.close()
            raise BoardError(f"cannot reach the {role} {url}: {reason}")
        self._first = chunk

    def _ended(self) -> str:
        """Why the session ended, from what ssh said."""
        try:
            said = self._err.read().decode("utf-8", "replace")
            self._process.wait(timeout=5)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            said = ""
        return why(said, self.name, self._password)

    def read(self) -> Optional[bytes]:
        if self._first:
            chunk, self._first = self._first, b""
            return chunk
        ready, _, _ = select.select([self._out, self._wake_read], [], [])
        if self._wake_read in ready:
            return None
        chunk = os.read(self._out, 65536)
        if not chunk:
            raise LineGone(f"the session ended: {self._ended()}")
        return chunk

    def write(self, data: bytes, timeout: float = 30.0, progress: Optional[Callable[[int], None]] = None) -> None:
        write_all(self._in.fileno(), data, timeout, progress, f"{self.role} {self.name}")

    def apply(self, settings: object) -> None:
        """A session has no line settings."""

    def wake(self) -> None:
        os.write(self._wake_write, b"x")

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        if self._process.poll() is None:
            os.killpg(self._process.pid, signal.SIGTERM)
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        for stream in (self._in, self._stdout, self._err):
            stream.close()
        os.close(self._wake_read)
        os.close(self._wake_write)
