"""A board as the cases see it: a shell on its console that runs commands
with the module playing its script on the module port, and what is known
of the board. Who holds its port is holders.py's, installing install.py's.

The same `Board` drives a real board (on local adapters or a lab's network
lines) and an emulated one (emulator.py): whoever provides a board's
`Lines` (its console, module, and abilities), `reach` makes the Board from
them. Abilities only some boards have are declared here as interfaces:
pulling the port's USB device out and plugging it back (`Replug`),
removing the port on the board itself (`BoardSideReplug`), and power.
"""

import contextlib
import shlex
import subprocess
import time
from dataclasses import dataclass, field
from typing import (Callable, Iterator, List, NamedTuple, Optional, Protocol, Tuple, Union,
                    runtime_checkable)

from . import steps
from .console import Console
from .errors import BoardError, LineLost
from .facts import BoardFacts, Origin, ProgramFile, Programs
from .line import Access, LineSettings
from .module import Module, ModuleScript, RunningModule
from .programs import settings_of_command
from .shell import Pending, Shell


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


class Delays(NamedTuple):
    """The delay each way that timing checks allow a board's lines (a
    network line's, say), in seconds."""

    module_line: float
    console: float


@dataclass
class Running:
    command: str
    pending: Pending
    module: Optional[RunningModule]
    started_at: Optional[float]    # when the board's shell said it started the command


class Board:
    """A board reached through its console, with the module on its port:
    a HostModule, a BoardModule, or None when a wire joins the port's TX to
    its RX. `last_output()` gives what the board last wrote when it stops
    answering (by default, what its shell's console last showed)."""

    def __init__(self, shell: Shell, facts: BoardFacts, module: Optional[Module] = None,
                 replug: Union[Replug, BoardSideReplug, None] = None,
                 last_output: Optional[Callable[[], str]] = None) -> None:
        self.shell = shell
        self.facts = facts
        self.module = module
        self.replug = replug           # a Replug or BoardSideReplug, if the port can be pulled out
        self.boot_seconds: Optional[float] = None
        self._last_output = last_output
        # The file the PATH finds for each program, and which build it is
        # (install.programs_on_path), once asked.
        self.program_files: List[ProgramFile] = []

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
    def delay(self) -> Delays:
        """The delay each way that timing checks allow each line. Times are
        taken as bytes reach the host."""
        return Delays(self.module.delay if self.module else 0.0, self.shell.console.delay)

    def last_output(self) -> str:
        return self._last_output() if self._last_output else self.shell.last_output()

    def start(self, command: str, script: Optional[ModuleScript] = None,
              settings: Optional[LineSettings] = None) -> Running:
        """Sends a command; with a `script`, the module plays it on a line set
        as the command sets its port (or to `settings`) while the command runs."""
        module = None
        if script is not None and self.module:
            module = self.module.start(script, settings or script.settings or settings_of_command(command))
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

    def finish(self, running: Running, timeout: float = steps.COMMAND) -> CommandResult:
        report = None
        try:
            result = self.shell.finish(running.pending, timeout)
        finally:
            # However the command ended, the module goes with it.
            if running.module:
                report = running.module.stop()
        if report and report.ended_early:
            # The lab's failure: nothing can be said of the programs.
            raise LineLost(report.ended_early)
        frames: List[float] = []
        received = b""
        if report and running.module and running.module.started is not None:
            received = report.received
            shift = running.pending.sent_at - running.module.started
            frames = [t - shift for t in report.frame_times]
        return CommandResult(result.out.decode("utf-8", "replace"), result.err.decode("utf-8", "replace"),
                             result.status, result.seconds, received, frames, result.ended_at,
                             running.started_at - running.pending.sent_at if running.started_at else 0.0)

    def run(self, command: str, script: Optional[ModuleScript] = None, timeout: float = steps.COMMAND,
            settings: Optional[LineSettings] = None) -> CommandResult:
        """Runs one shell command on the board, with the module playing
        `script`, if any, on the line the command sets."""
        with steps.step(f"run '{command}'"):
            return self.finish(self.start(command, script, settings), timeout)

    def wait_for_port(self, path: Optional[str] = None, seconds: float = 10.0) -> float:
        """Waits until the port (or `path`) exists on the board: a USB port
        appears a little after its driver loads. Returns the seconds it
        took."""
        path = path or self.facts.port
        started = time.monotonic()
        if not self.shell.wait_until(f"[ -e {shlex.quote(path)} ]", seconds):
            raise BoardError(f"no such port on the board: {path} (after {seconds:g} s)")
        return time.monotonic() - started

    def login_as(self, user: str) -> None:
        """Logs out, and in again as `user` at the console's login prompt."""
        self.shell.login_as(user)

    def installed(self, build: str, directory: str) -> None:
        """The build's programs are now in `directory`, first on the PATH."""
        self.facts.programs = {build: Programs(Origin.SENT, directory, build)}


@dataclass(frozen=True)
class Lines:
    """What a board is reached through, from whoever provides it: an
    emulator (emulator.powered) or a lab's own lines (bringup). One
    `reach` makes the Board from any of them."""

    console: str                                   # a device path or a URL
    baud: int = 115200
    access: Access = Access()                      # what the console's transport needs; its password logs in
    module: Optional[Callable[[Shell], Module]] = None   # makes the module once the shell is up; None: a wire
    replug: Union[Replug, BoardSideReplug, None] = None
    last_output: Optional[Callable[[], str]] = None      # what the board last said (default: the shell's view)
    prompt_timeout: float = steps.PROMPT
    late_ports: Tuple[str, ...] = ()               # ports that appear a little after the shell (USB drivers)
    powered_at: Optional[float] = None             # time.monotonic() at power-on, for the boot's time
    # How the provider explains a shell that never came (a stalled boot).
    not_reached: Optional[Callable[[BoardError], BoardError]] = None


@contextlib.contextmanager
def reach(lines: Lines, facts: BoardFacts, user: str = "root",
          console_log: Optional[Tuple[str, bool]] = None) -> Iterator[Board]:
    """Opens the console `lines` give, waits for its shell (logging in as
    `user` when asked) and yields the Board, with the module and abilities
    the lines provide. `console_log` is a transcript's (path, whether to
    add to it)."""
    console = Console(lines.console, lines.baud, log=console_log, access=lines.access)
    shell = Shell(console, user=user, password=lines.access.password, prompt_timeout=lines.prompt_timeout)
    made = None
    try:
        try:
            with steps.step(f"reach the shell on the console {lines.console}"):
                shell.attach()
        except BoardError as error:
            if lines.not_reached is None:
                raise
            raise lines.not_reached(error) from None
        made = lines.module(shell) if lines.module else None
        board = Board(shell, facts, made, replug=lines.replug, last_output=lines.last_output)
        for path in lines.late_ports:
            board.wait_for_port(path)
        if lines.powered_at is not None:
            board.boot_seconds = time.monotonic() - lines.powered_at
        yield board
    finally:
        shell.close()
        if made:
            made.close()
        console.close()
