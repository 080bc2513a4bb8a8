"""A board's shell reached over SSH, for a board on the network with no
console cable: `ssh://[USER@]HOST[:PORT]` in place of a console.

The system's OpenSSH client makes one session for the whole run, with a
terminal on the board (-tt), so that the shell driver sees a prompt and
an echo as on a serial console. The user's own configuration holds as for
any ssh command (~/.ssh/config or --ssh-config's file, the agent, keys,
known_hosts), and the user's options come before the tool's, so that they
hold too; the tool makes sure only that nothing is ever asked: an unknown
or changed host key is refused unless the user's own settings say
otherwise, never accepted on the user's behalf. A password
goes to OpenSSH through SSH_ASKPASS, from this process's environment,
never on a command line.
"""

import os
import re
import select
import shlex
import subprocess
from pathlib import Path
from dataclasses import dataclass, replace
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import host, steps
from .errors import BoardError
from .line import NETWORK_DELAY, Access, LineGone, LineSettings, Transport, Waker, write_all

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


class SshUsageError(BoardError):
    """ssh refuses what the user gave it: an option, a configuration file."""


def _chosen(options: Sequence[str] = (), config: Optional[str] = None) -> List[str]:
    """The user's configuration file and -o options, as ssh takes them."""
    return (["-F", config] if config else []) + [word for option in options for word in ("-o", option)]


def _user_arguments(url: str, options: Sequence[str] = (), config: Optional[str] = None) -> List[str]:
    """What the user said for this board: their choices, the port and the
    user."""
    user, _, port = parse(url)
    return _chosen(options, config) + (["-p", str(port)] if port else []) + (["-l", user] if user else [])


def _resolve(arguments: List[str], host: str) -> Dict[str, List[str]]:
    """What ssh would use with `arguments` for `host`, as `ssh -G` says
    without connecting. A wrong option or an unreadable file is a
    SshUsageError with ssh's own first words."""
    try:
        result = subprocess.run(["ssh", "-G", *arguments, "--", host], capture_output=True, text=True, timeout=steps.SSH_CHECK)
    except FileNotFoundError:
        raise BoardError("ssh is not installed: run scripts/setup as root (it installs openssh-client)") from None
    if result.returncode != 0:
        said = [line.strip() for line in result.stderr.splitlines() if line.strip()]
        raise SshUsageError(said[0] if said else f"ssh -G exited with status {result.returncode}")
    found: Dict[str, List[str]] = {}
    for line in result.stdout.splitlines():
        name, _, value = line.partition(" ")
        found.setdefault(name, []).append(value)
    return found


def settings(url: str, options: Sequence[str] = (), config: Optional[str] = None) -> Dict[str, List[str]]:
    """What ssh would use for the board: the user's options over their
    configuration (`config`, or ~/.ssh/config) over the system's."""
    return _resolve(_user_arguments(url, options, config), parse(url)[1])


# What keeps the tool from waiting on a dead board or network, each given
# only where neither the user's options nor their configuration say it:
# OpenSSH keeps the first value it is given, and the command line comes
# first. Keep-alives answered late by a board busy decoding an upload, or
# an emulated one on a loaded host, are allowed a minute.
KEEP_ALIVE_INTERVAL, KEEP_ALIVE_MISSED = 15, 4
DEFAULTS = {"connecttimeout": f"ConnectTimeout={CONNECT_TIMEOUT}",
            "serveraliveinterval": f"ServerAliveInterval={KEEP_ALIVE_INTERVAL}",
            "serveralivecountmax": f"ServerAliveCountMax={KEEP_ALIVE_MISSED}"}


def user_command(url: str, options: Sequence[str] = (), config: Optional[str] = None) -> str:
    """The ssh command a user types to reach the board as this run does:
    the same configuration file and options (where keys and known hosts
    are), port and user."""
    user, host, port = parse(url)
    return shlex.join(["ssh", *_chosen(options, config), *(["-p", str(port)] if port else []),
                       f"{user + '@' if user else ''}{host}"])


def command(url: str, options: Sequence[str] = (), password: Optional[str] = None,
            config: Optional[str] = None) -> List[str]:
    """The ssh command line for the board's session. The user's choices
    come first, so that they hold. Never a question: without a password
    BatchMode refuses whatever would be asked (an unknown or changed host
    key among them); with one, the askpass helper answers the password
    prompt alone and refuses any other."""
    _, host, _ = parse(url)
    theirs = settings(url, options, config)
    plain = _plain(host)
    args = ["ssh", "-tt", "-e", "none", *_user_arguments(url, options, config)]
    for name, option in DEFAULTS.items():
        if theirs.get(name) == plain.get(name):
            args += ["-o", option]
    args += ["-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1"] if password else ["-o", "BatchMode=yes"]
    return args + ["--", host]


def _plain(host: str) -> Dict[str, List[str]]:
    """ssh's own defaults, with no configuration at all."""
    return _resolve(["-F", "/dev/null"], host)


def missing_key_files(url: str, options: Sequence[str] = (), config: Optional[str] = None) -> List[str]:
    """The key files the user named (in an option or their configuration)
    that are not there: ssh passes over them without a word."""
    named = settings(url, options, config).get("identityfile", [])
    defaults = _plain(parse(url)[1]).get("identityfile", [])
    return [path for path in named if path not in defaults and not os.path.exists(os.path.expanduser(path))]


def connect_timeout(url: str, options: Sequence[str] = (), config: Optional[str] = None) -> int:
    """The connect time-out in force: the user's, else the tool's own."""
    theirs = settings(url, options, config).get("connecttimeout", ["none"])[0]
    return int(theirs) if theirs.isdigit() else CONNECT_TIMEOUT


def why(said: str, url: str, password: Optional[str], options: Sequence[str] = (),
        config: Optional[str] = None) -> str:
    """OpenSSH's failure, as what the user acts on."""
    again = user_command(url, options, config)
    if "REMOTE HOST IDENTIFICATION HAS CHANGED" in said:
        return f"its host key has changed: check why, then mend the entry with '{again}' (it names the line of " \
               "known_hosts)"
    if "Host key verification failed" in said or "host key is known" in said:
        return f"its host key is not known here: connect once with '{again}' and check the key"
    if "Permission denied" in said:
        missing = missing_key_files(url, options, config)
        if missing:
            return f"the board refused the login: the key file {', '.join(missing)} is not there"
        return ("the board refused the password" if password else
                f"the board refused the login (if it takes a password, give it with {PASSWORD_FROM})")
    if "Connection refused" in said:
        return "connection refused"
    if "timed out" in said:
        return f"no answer within {connect_timeout(url, options, config)} s"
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
                 role: str = "console", config: Optional[str] = None) -> None:
        self.name = url
        self.role = role
        self._password = password
        self._options, self._config = tuple(options), config
        ssh_command = command(url, options, password, config)
        env = dict(os.environ)
        if password:
            env.update({"SSH_ASKPASS": str(ASKPASS), "SSH_ASKPASS_REQUIRE": "force", ASKPASS_VARIABLE: password})
        self._waker = Waker()
        try:
            # A session of its own: no terminal of ours for ssh to ask on,
            # and the user's Ctrl-C reaches the tool, not the session.
            self._process = host.start(ssh_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=env)
        except FileNotFoundError:
            self._waker.close()
            raise BoardError("ssh is not installed: run scripts/setup as root (it installs openssh-client)") from None
        assert self._process.stdin and self._process.stdout and self._process.stderr
        self._in, self._stdout, self._err = self._process.stdin, self._process.stdout, self._process.stderr
        self._out = self._stdout.fileno()
        self._first = b""
        self._closed = False
        # Connected and logged in once the board's shell says anything;
        # ssh gives up within its connect time-out and one password.
        shell_within = connect_timeout(url, options, config) + 20
        ready, _, _ = select.select([self._out], [], [], shell_within)
        chunk = os.read(self._out, 65536) if ready else b""
        if not chunk:
            reason = self._ended() if ready else f"no shell within {shell_within} s"
            self.close()
            raise BoardError(f"cannot reach the {role} {url}: {reason}")
        self._first = chunk

    def _ended(self) -> str:
        """Why the session ended, from what ssh said."""
        try:
            said = self._err.read().decode("utf-8", "replace")
            self._process.wait(timeout=steps.SSH_EXIT)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            said = ""
        return why(said, self.name, self._password, self._options, self._config)

    def read(self) -> Optional[bytes]:
        if self._first:
            chunk, self._first = self._first, b""
            return chunk
        if not self._waker.wait(self._out):
            return None
        chunk = os.read(self._out, 65536)
        if not chunk:
            raise LineGone(f"the session ended: {self._ended()}")
        return chunk

    def write(self, data: bytes, timeout: float = steps.WRITE, progress: Optional[Callable[[int], None]] = None) -> None:
        write_all(self._in.fileno(), data, timeout, progress, f"{self.role} {self.name}")

    def apply(self, settings: object) -> None:
        """A session has no line settings."""

    def discard_unsent(self) -> None:
        """What ssh took is on its way."""

    def wake(self) -> None:
        self._waker.wake()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        host.stop(self._process, 10, group=True)
        for stream in (self._in, self._stdout, self._err):
            stream.close()
        self._waker.close()


@dataclass(frozen=True)
class SshOptions:
    """What the user gives ssh for the board: -o options, and the
    configuration file in place of ~/.ssh/config (the [ssh] table of a
    board's file, --ssh-option and --ssh-config on the command line)."""

    options: Tuple[str, ...] = ()
    config: Optional[str] = None


def _given(access: Access) -> SshOptions:
    return access.options if isinstance(access.options, SshOptions) else SshOptions()


def _open(url: str, settings: LineSettings, role: str, access: Access) -> SshLine:
    given = _given(access)
    return SshLine(url, given.options, access.password, role, given.config)


def _check(url: str, access: Access) -> None:
    given = _given(access)
    try:
        settings(url, given.options, given.config)
    except SshUsageError as error:
        raise BoardError(f"ssh refuses what was given for {url}: {error}") from None


def _from_args(args: Any) -> Optional[SshOptions]:
    if not (args.ssh_option or args.ssh_config):
        return None
    return SshOptions(tuple(args.ssh_option), args.ssh_config)


def _in_folder(given: SshOptions, folder: "os.PathLike[str]") -> SshOptions:
    if not given.config:
        return given
    return replace(given, config=str(Path(folder) / os.path.expanduser(given.config)))


ARGUMENTS = (
    ("--ssh-option", dict(action="append", default=[], metavar="OPTION",
                          help="pass -o OPTION to ssh for an ssh:// console, e.g. IdentityFile=~/.ssh/board "
                               "(repeatable); it holds over the tool's own settings and your ssh configuration")),
    ("--ssh-config", dict(metavar="FILE",
                          help="the ssh configuration file for an ssh:// console (ssh -F FILE), in place of "
                               "~/.ssh/config: a lab's Host entries for its boards")),
)


# A board's shell over SSH, in place of a console.
SSH = Transport("ssh", "SSH", "ssh://[USER@]HOST[:PORT]", "a board over SSH", ("console",), _open,
                record=SshOptions, table="ssh", arguments=ARGUMENTS, from_args=_from_args, in_folder=_in_folder,
                check=_check, with_the_board=True)
