"""A board as the cases see it: a shell on its console that runs commands,
the module on its module port, and what is known of the port.

The same `Board` drives a real board (on local adapters or a lab's network
lines) and an emulated one (emulator.py). Abilities only some boards have
are declared here as interfaces and given to a Board by whoever can provide
them: pulling the port's USB device out and plugging it back (`Replug`),
removing the port on the board itself (`BoardSideReplug`), and power.
"""

import contextlib
import functools
import os
import re
import shlex
import subprocess
import time
from dataclasses import dataclass, field
from typing import (Any, Callable, Iterator, List, Optional, Protocol, Sequence, Set, Tuple, Union,
                    runtime_checkable)

from . import builds
from .console import Console
from .errors import BoardError
from .facts import DEFAULT_INSTALL_DIR, BoardFacts
from .line import LineSettings
from .module import Module, ModuleScript, RunningModule, line_of_command
from .shell import Pending, Shell

# The programs' line when they cannot open the port.
OPEN_FAILED = re.compile(r"Korbisk error,open uart\[(.*)\] failed!")


@runtime_checkable
class Replug(Protocol):
    """The port's USB device, pulled out and plugged back from outside the
    board (an emulator's device_del, a lab's switchable hub)."""

    def unplug(self) -> float:
        """Pulls it out; returns when that was done (time.monotonic())."""

    def plug(self) -> float:
        """Plugs it back; returns when that was done."""


@runtime_checkable
class BoardSideReplug(Protocol):
    """The port removed and brought back by commands on the board itself
    (a USB gadget's kernel module)."""

    def remove(self) -> str:
        """The board's command that pulls the port out."""

    def insert(self) -> str:
        """The board's command that plugs it back."""


class Power(Protocol):
    """Turning a board off and on again, so that one that stopped
    answering boots anew."""

    def cycle(self) -> None:
        ...


class InstallProgress(Protocol):
    """Told how much of each program went to the board (see Shell.upload)."""

    def __call__(self, program: str, done: int, total: int, board_side: bool = False) -> None:
        ...


class PowerCommand:
    """Power cycling by the lab's own command, run on the host."""

    def __init__(self, command: str) -> None:
        self.command = command

    def cycle(self) -> None:
        # The lab's own command line on its own host: run as it was given.
        result = subprocess.run(["sh", "-c", self.command], capture_output=True, text=True)
        if result.returncode != 0:
            raise BoardError(f"the power-cycle command '{self.command}' failed (exit status {result.returncode}): "
                             f"{(result.stderr or result.stdout).strip()[-200:] or 'it said nothing'}")


# What to do about a program that holds the module's port, by its name.
HOLDER_REMEDIES = [
    (("getty", "agetty", "mgetty", "serial-getty"),
     "a login on the port answers the module's bytes and takes the reply away: "
     "systemctl disable --now serial-getty@{tty}.service, or drop console={tty} from the kernel's command line"),
    (("ModemManager",),
     "it probes the port with its own commands: a udev rule with ENV{{ID_MM_DEVICE_IGNORE}}=\"1\" for the "
     "module's device, then replug it"),
    (("brltty",), "it claims USB-serial adapters for braille displays: remove it (apt remove brltty)"),
]


def _regex_not_naming(text: str) -> str:
    """A regular expression, basic or extended, that matches `text` but
    whose own spelling does not contain it: the command that searches
    command lines for a port must not find itself."""
    def literal(index: int, char: str) -> str:
        if char == "^":
            return "\\^"
        if index == first_alnum or not (char.isalnum() or char in "/_-"):
            return f"[{char}]"
        return char
    first_alnum = next((i for i, char in enumerate(text) if char.isalnum()), -1)
    return "".join(literal(i, char) for i, char in enumerate(text))


BOOT_ID = "/proc/sys/kernel/random/boot_id"


def _host_boot_id() -> str:
    try:
        with open(BOOT_ID) as found:
            return found.read().strip()
    except OSError:
        return ""


def _this_process_and_its_callers() -> Set[int]:
    """This process and those that started it (a wrapper script may carry
    the port in its command line too)."""
    found, pid = set(), os.getpid()
    while pid > 1 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def held_port_message(port: str, holders: Sequence[Tuple[int, str]]) -> str:
    """One line on who holds `port` ((pid, program) pairs) and what to do."""
    tty = port.rsplit("/", 1)[-1]
    named = ", ".join(f"{program} (pid {pid})" for pid, program in holders)
    remedies = [remedy.format(tty=tty) for names, remedy in HOLDER_REMEDIES
                if any(program in names for _, program in holders)]
    remedy = "; ".join(remedies) or "stop it"
    return (f"{port} on the board is held by {named}: {remedy} (--allow-held-port runs the commands anyway)")


@dataclass
class CommandResult:
    out: str
    err: str
    status: int
    seconds: float                 # from sending the command to its end
    module_bytes: bytes = b""
    frame_times: List[float] = field(default_factory=list)   # seconds from sending the command
    ended_at: float = 0.0          # time.monotonic() at its end
    start_delay: float = 0.0       # from sending the command to the board's shell starting it


@dataclass
class Running:
    command: str
    pending: Pending
    module: Optional[RunningModule]
    started_at: Optional[float]    # when the board's shell said it started the command


class Board:
    """A board reached through its console, with the module on its port:
    a HostModule, a BoardModule, or None when a wire joins the port's TX to
    its RX. `said()` gives the board's last words when it stops answering
    (default: what its console last said)."""

    def __init__(self, shell: Shell, facts: BoardFacts, module: Optional[Module] = None,
                 replug: Union[Replug, BoardSideReplug, None] = None, said: Optional[Callable[[], str]] = None) -> None:
        self.shell = shell
        self.facts = facts
        self.module = module
        self.replug = replug           # a Replug or BoardSideReplug, if the port can be pulled out
        self.boot_seconds: Optional[float] = None
        self._said = said

    @property
    def name(self) -> str:
        return self.facts.name

    @property
    def builds(self) -> List[str]:
        return self.facts.builds

    @property
    def stopped_answering(self) -> bool:
        """Whether a command did not end and the shell did not come back."""
        return self.shell.stopped_answering

    @property
    def delay(self) -> Tuple[float, float]:
        """(module line, console): the delay each way that timing checks
        allow each line. Times are taken as bytes reach the host."""
        return (self.module.delay if self.module else 0.0), self.shell.console.delay

    def last_words(self) -> str:
        return self._said() if self._said else self.shell.last_words()

    def start(self, command: str, script: Optional[ModuleScript] = None,
              line: Optional[LineSettings] = None) -> Running:
        """Sends a command; with a `script`, the module plays it on the line
        the command sets (or `line`) while the command runs."""
        module = None
        if script is not None and self.module:
            module = self.module.start(script, line or script.line or line_of_command(command))
        try:
            pending = self.shell.start(module.release(command) if module else command)
            started_at = self.shell.wait_started(pending)
            if module:
                # The script's clock starts with the command, not with its
                # way over the console, which a busy machine makes slow.
                module.go(started_at or time.monotonic())
        except BaseException:
            if module:
                module.stop()
            raise
        return Running(command, pending, module, started_at)

    def finish(self, running: Running, timeout: float = 240.0) -> CommandResult:
        report = None
        try:
            result = self.shell.finish(running.pending, timeout)
        finally:
            # However the command ended, the module goes with it.
            if running.module:
                report = running.module.stop()
        frames: List[float] = []
        received = b""
        if report and running.module and running.module.started is not None:
            received = report.received
            shift = running.pending.sent_at - running.module.started
            frames = [t - shift for t in report.frame_times]
        return CommandResult(result.out.decode("utf-8", "replace"), result.err.decode("utf-8", "replace"),
                             result.status, result.seconds, received, frames, result.ended_at,
                             running.started_at - running.pending.sent_at if running.started_at else 0.0)

    def run(self, command: str, script: Optional[ModuleScript] = None, timeout: float = 240.0,
            line: Optional[LineSettings] = None) -> CommandResult:
        """Runs one shell command on the board, with the module playing
        `script`, if any, on the line the command sets."""
        return self.finish(self.start(command, script, line), timeout)

    def wait_for_port(self, path: Optional[str] = None, seconds: float = 10.0) -> float:
        """Waits until the port (or `path`) exists on the board: a USB port
        appears a little after its driver loads. Returns the seconds it
        took."""
        path = path or self.facts.port
        started = time.monotonic()
        if not self.shell.wait_until(f"[ -e {path} ]", seconds):
            raise BoardError(f"no such port on the board: {path} (after {seconds:g} s)")
        return time.monotonic() - started

    def port_holders(self) -> List[Tuple[int, str]]:
        """(pid, program) of every process on the board that holds the
        module's port open, or whose command line names it (a getty run by
        root, whose descriptors another user cannot see)."""
        # A getty names its port relative to /dev (ttyS1), others in full.
        # One ls and one grep over /proc: a loop that starts programs for
        # each process took 17 s on an emulated Debian board with 67 of
        # them, and over a minute on a loaded host.
        port, name = self.facts.port, self.facts.port.removeprefix("/dev/")
        named = _regex_not_naming(name)
        by_descriptor = (f"ls -l /proc/[0-9]*/fd 2>/dev/null | while read -r mode rest; do case $mode in "
                         f"/proc/*) p=${{mode%/fd:}};; *) case $rest in *' -> '{shlex.quote(port)}) "
                         f"echo ${{p#/proc/}};; esac;; esac; done")
        by_name = (f"grep -l {shlex.quote(named)} /proc/[0-9]*/cmdline 2>/dev/null | while read -r c; do "
                   f"tr '\\0' ' ' <$c | grep -qE {shlex.quote(f'(^| |/dev/){named}( |$)')} && "
                   f"c=${{c%/cmdline}} && echo ${{c#/proc/}}; done")
        # The kernel's boot id first: a board that is this very host (over
        # SSH) must not name the tool, whose command line carries the port.
        found = self.shell.run(f"cat {BOOT_ID}; {{ {by_descriptor}; {by_name}; }} | while read -r p; do "
                               f"case \"$seen \" in *\" $p \"*) continue;; esac; seen=\"$seen $p\"; "
                               f"echo $p $(cat /proc/$p/comm 2>/dev/null); done", timeout=60,
                               what=f"the search for programs that hold {port}")
        boot_id, _, listed = found.out.decode().partition("\n")
        ours = _this_process_and_its_callers() if boot_id.strip() == _host_boot_id() else set()
        return [(int(pid), program) for pid, _, program in (line.partition(" ") for line in listed.splitlines())
                if pid.isdigit() and int(pid) not in ours]

    def login_as(self, user: str) -> None:
        """Logs out, and in again as `user` at the console's login prompt."""
        self.shell.login_as(user)

    def access_hint(self, result: CommandResult) -> Optional[str]:
        """One line on why the user could not open the port that a program
        failed to open, and how to grant it; None when rights are not why."""
        found = OPEN_FAILED.search(result.out)
        if not found:
            return None
        path = shlex.quote(found.group(1))
        said = self.shell.run(f"[ -e {path} ] || exit 0; [ -r {path} ] && [ -w {path} ] && exit 0; "
                              f"id -un; stat -c '%A %U %G' {path}", timeout=30).out.decode().split()
        if len(said) != 4:
            return None
        user, mode, owner, group = said
        return (f"the user {user} cannot open {found.group(1)} ({mode} {owner} {group}): add it to the group "
                f"{group} with 'sudo usermod -aG {group} {user}', then log in again")

    def has_programs_on_path(self) -> bool:
        return self.shell.run("command -v jixin_reboot && command -v jixin_watch", timeout=30).status == 0

    def install(self, build: str, directory: str = DEFAULT_INSTALL_DIR,
                progress: Optional["InstallProgress"] = None) -> float:
        """Sends the build's programs over the console into `directory`,
        checks they run there, and puts them first on the shell's PATH.
        Returns the seconds the transfer took."""
        started = time.monotonic()
        for program in builds.PROGRAMS:
            data = builds.stripped(build, program)
            self.shell.upload(data, f"{directory}/{program}",
                              progress=functools.partial(progress, program) if progress else None)
        took = time.monotonic() - started
        check = self.shell.run(f"{directory}/jixin_watch", timeout=60)
        if check.status != 255:
            why = {132: "illegal instruction: this core cannot run it",
                   126: "the board cannot execute it", 127: "not found"}.get(check.status, check.err.decode().strip())
            # Nothing that cannot run is left behind, nor offered again.
            self.shell.run(" ".join(["rm -f"] + [f"{directory}/{program}" for program in builds.PROGRAMS]),
                           timeout=30)
            machine, little_endian = self.core()
            others = [other for other in builds.builds_for(machine, little_endian) if other != build]
            instead = (f"choose another with --build ({', '.join(others)})" if others else
                       f"no other build is for a board whose core is '{machine}'")
            raise BoardError(f"the {build} build does not run on this board (exit status {check.status}, {why}); "
                             f"{instead}")
        self.shell.run_here(f"export PATH={directory}:$PATH")
        self.facts.programs = {build: directory}
        return took

    def core(self) -> Tuple[str, Optional[bool]]:
        """What `uname -m` says, and on MIPS whether the board is
        little-endian (None where that is not asked or not known)."""
        machine = self.shell.run("uname -m", timeout=30).out.decode().strip()
        little_endian = None
        if machine.startswith("mips"):
            # uname says "mips" in either byte order: the shell's own ELF
            # header does not (EI_DATA: 1 little-endian, 2 big-endian).
            ei_data = self.shell.run("od -An -tx1 -j5 -N1 /bin/sh", timeout=30).out.decode().strip()
            little_endian = {"01": True, "02": False}.get(ei_data)
        return machine, little_endian

    def pick_build(self) -> str:
        return builds.pick_build(*self.core())


@contextlib.contextmanager
def reach(console: str, facts: BoardFacts, module: Optional[Callable[[Shell], Module]] = None, baud: int = 115200,
          user: str = "root", password: Optional[str] = None, prompt_timeout: float = 60.0,
          console_log: Optional[Tuple[str, bool]] = None, ssh_options: Sequence[str] = (),
          ssh_config: Optional[str] = None, **abilities: Any) -> Iterator[Board]:
    """Opens a board's console (a device path or a URL), waits for its
    shell (logging in when asked) and yields the Board. `module(shell)`
    makes its module, or None for a wire; `console_log` is a transcript's
    (path, whether to add to it); `abilities` are the Board's optional ones
    (replug, said)."""
    line = Console(console, baud, log=console_log, ssh_options=ssh_options, password=password, ssh_config=ssh_config)
    shell = Shell(line, user=user, password=password, prompt_timeout=prompt_timeout)
    made = None
    try:
        shell.attach()
        made = module(shell) if module else None
        yield Board(shell, facts, made, **abilities)
    finally:
        shell.close()
        if made:
            made.close()
        line.close()
