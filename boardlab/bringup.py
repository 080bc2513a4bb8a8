"""From a board's description to a board ready for commands: an emulated machine
booted, or a real one reached on its lines (and power cycled when it
stopped answering), its module's port checked and its programs in
place."""

import contextlib
import logging
import os
import time
from pathlib import Path
from typing import Callable, ContextManager, Iterator, Optional, Union

from . import builds, emulator, holders, images, install, labgrid_env, steps
from .address import is_url, open_line, transport_of
from .board import Board, Lines, Power, PowerCommand, reach
from .errors import BoardError, BootStalled, LineLost, LineRefused
from .facts import Origin
from .line import Access, LineSettings, missing_device
from .machines import MACHINES, Machine
from .module import RAW_TCP_ADVICE, HostModule, Module
from .description import BoardDescription
from .plan import plan
from .present import ProgressBar
from .shell import Shell

log = logging.getLogger(__name__)


def check_port(board: Board, allow_held_port: bool) -> None:
    """Stops when the module's port is not on the board, or when another
    program there holds it: a getty or a modem manager answers or eats the
    module's bytes."""
    board.wait_for_port()
    if allow_held_port:
        return
    held = holders.port_holders(board.shell, board.facts.port)
    if held:
        raise BoardError(holders.held_port_message(board.facts.port, held))


def _open_module_line(described: BoardDescription, access: Access, module_sim: Optional[str],
                      build_dir: Union[str, Path], raw_tcp_advice: str) -> Optional[HostModule]:
    """Opens the module line (None for a wire) before the console is
    reached, so that a missing adapter or an unreachable exporter is said
    at once; each line that cannot be had is named, in one line."""
    assert described.console
    console, baud, module_line = described.console.address, described.console.baud, described.module_line
    problems = {device: str(missing_device(device)) for device in (console, module_line)
                if device and not is_url(device) and not os.path.exists(device)}
    module = None
    if module_line and module_line not in problems:
        try:
            module = HostModule(module_sim or builds.host_module_sim(build_dir), module_line,
                                raw_tcp_advice=raw_tcp_advice)
        except BoardError as error:
            problems[module_line] = str(error)
    if problems and console not in problems:
        try:
            open_line(console, LineSettings(baud), exclusive=True, role="console", access=access).close()
        except BoardError as error:
            problems[console] = str(error)
    if problems:
        if module:
            module.close()
        raise BoardError("; ".join(problems[device] for device in (console, module_line) if device in problems))
    return module


def wait_for_console(address: str, access: Access, seconds: float) -> None:
    """After a power cycle: waits until a console the board serves itself
    (its SSH server) answers."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            open_line(address, role="console", access=access).close()
            return
        except BoardError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(steps.SSH_SERVER_RETRY)


def make_ready(board: Board, described: BoardDescription, progress: install.InstallProgress, build_first: bool,
               install_missing: bool) -> None:
    """Checks the module's port, then puts the programs on a board that
    lacks them (or on any, with --install). A line lost meanwhile is said
    as lost during that step: the board had been reached."""
    step = "the check of its module port"
    try:
        with steps.step("check the module port"):
            check_port(board, described.allow_held_port)
        first = board.facts.programs.get(board.builds[0]) if board.builds else None
        if first is not None and first.origin is Origin.IMAGE:
            # An emulated board's own build, first on this session's PATH
            # (a router's image keeps it out of /usr/bin).
            board.shell.put_first_on_path(first.directory)
        wanted = described.install
        if wanted.always or (install_missing and not install.has_programs_on_path(board.shell)):
            build = wanted.build or install.pick_build(board.shell)
            step = f"the install of the {build} build"
            if build_first:
                builds.build_programs([build])
            with steps.step(f"install the {build} build in {wanted.directory}") as timed:
                install.install(board, build, wanted.directory, progress)
            # The whole step, its trial run and the PATH included, as --steps says it.
            log.info(f"installed the {build} build in {wanted.directory} ({timed.seconds:.1f} s)")
        with steps.step("name the programs the board runs"):
            board.program_files = install.programs_on_path(board.shell)
        for found in board.program_files:
            if found.build or not found.checksum:
                log.info(f"{found.program} is {found}")
            else:
                log.warning(f"{found.program} on the board's PATH is {found}: it is tested as it is "
                            "(--install sends one of this host's builds)")
    except LineLost as lost:
        raise LineLost(str(lost), during=step) from None


@contextlib.contextmanager
def lab_lines(described: BoardDescription, module_sim: Optional[str], build_dir: Union[str, Path], after_loss: bool,
              password: Optional[str], raw_tcp_advice: str = RAW_TCP_ADVICE) -> Iterator[Lines]:
    """A real board's lines, as a lab gives them: power cycled first when
    it was lost and the lab can, the module line opened and the console
    found (each missing one named), and a console the board serves itself
    waited for after a power cycle."""
    assert described.console, "a real board has a console"
    console = described.console.address
    power: Optional[Power] = None
    if described.power_cycle:
        power = PowerCommand(described.power_cycle)
    elif described.labgrid_power:
        power = labgrid_env.Power(*described.labgrid_power)
    if after_loss and power is not None:
        log.info(f"power cycling the board: {described.power_cycle or power}")
        with steps.step("power cycle the board"):
            power.cycle()
    access = described.console_access(password)
    with steps.step("open the module line and find the console"):
        module = _open_module_line(described, access, module_sim, build_dir, raw_tcp_advice)
    try:
        transport = transport_of(console)
        if after_loss and transport and transport.with_the_board:
            with steps.step(f"wait for the console {console} the board serves"):
                wait_for_console(console, access, described.prompt_timeout)

        def on_module_line(shell: Shell) -> Module:
            assert module is not None
            return module
        yield Lines(console, described.console.baud, access, on_module_line if module else None,
                    prompt_timeout=described.prompt_timeout)
    finally:
        if module:
            module.close()


@contextlib.contextmanager
def emulated_lines(described: BoardDescription, module_sim: Optional[str], build_dir: Union[str, Path],
                   build_first: bool, password: Optional[str]) -> Iterator[Lines]:
    """An emulated machine's lines: its programs built (with
    `build_first`), its images made, and the machine booted. A machine
    lost is booted anew: closing powers it off."""
    assert described.machine
    machine = MACHINES[described.machine]
    if build_first:
        images.build_machine_programs([machine])
    prepared = images.prepare(build_dir, machine)
    sim = module_sim or builds.host_module_sim(build_dir)
    with emulator.powered(prepared, sim, described.loopback, password) as lines:
        yield lines


@contextlib.contextmanager
def open_board(described: BoardDescription, module_sim: Optional[str], build_dir: Union[str, Path],
               progress: Optional[install.InstallProgress] = None, build_first: bool = True,
               after_loss: bool = False, install_missing: bool = True,
               raw_tcp_advice: str = RAW_TCP_ADVICE) -> Iterator[Board]:
    """Yields the Board described, its programs in place: its lines from an
    emulator or from the lab, reached the same way. With `build_first`,
    the programs it needs are built (or brought up to date) first;
    without, they must be there. `after_loss` says the board was lost
    before: an emulated one boots anew, a real one is power cycled when
    the lab can. A board without the programs on its PATH gets them,
    unless not `install_missing` (its cases install a package)."""
    shown: install.InstallProgress = progress or ProgressBar()
    user, password = described.login.credentials()
    # A board booted again goes on in the same transcript.
    transcript = (described.console_log, after_loss) if described.console_log else None
    planned = plan(described)
    with contextlib.ExitStack() as stack:
        # Boards started together take turns while they boot and install.
        turn = stack.enter_context(contextlib.ExitStack())
        if described.machine:
            turn.enter_context(emulator.busy_start())
            lines = stack.enter_context(emulated_lines(described, module_sim, build_dir, build_first, password))
        else:
            lines = stack.enter_context(lab_lines(described, module_sim, build_dir, after_loss, password,
                                                  raw_tcp_advice))
        board = stack.enter_context(reach_when_free(lambda: reach(lines, planned.facts, user, transcript)))
        if planned.packaged:
            board.facts.packages = builds.packages(build_dir, build=build_first)
        make_ready(board, described, shown, build_first, install_missing)
        turn.close()
        yield board


# How long a lab's console that another client holds is waited for: an
# exporter lets go of a run that was killed once it has written out what
# that run sent (seconds at the console's speed).
BUSY_LINE_WAIT = 30.0


@contextlib.contextmanager
def reach_when_free(reaching: Callable[[], ContextManager[Board]]) -> Iterator[Board]:
    """The board `reaching()` gives; while the exporter says another client
    holds its console, tried again each second for BUSY_LINE_WAIT s (an
    exporter letting go may also drop a connection without a word)."""
    deadline = time.monotonic() + BUSY_LINE_WAIT
    waiting = False
    while True:
        stack = contextlib.ExitStack()
        try:
            board = stack.enter_context(reaching())
            break
        except BoardError as error:
            stack.close()
            busy = isinstance(error, LineRefused) and error.busy
            if not (busy or waiting) or time.monotonic() >= deadline:
                raise
            if not waiting:
                log.info(f"{error}: waiting up to {BUSY_LINE_WAIT:.0f} s for it")
                waiting = True
            time.sleep(steps.BUSY_LINE_RETRY)
    with stack:
        yield board


@contextlib.contextmanager
def served(machine: Machine, build_dir: Union[str, Path],
           ssh_port: Optional[int] = None) -> Iterator[emulator.Emulator]:
    """Boots `machine` for other tools, its lines left free for them (the
    board is not reached): its programs built, its images made. With
    `ssh_port`, its SSH server is on that port of 127.0.0.1."""
    images.build_machine_programs([machine])
    with emulator.Emulator(images.prepare(build_dir, machine), ssh_port=ssh_port) as running:
        yield running


# A boot that stalls is tried once more: the emulator now and then has slow
# spells (raspi0, ten times), and a board that cannot boot fails twice.
BOOT_ATTEMPTS = 2


class Session:
    """The board of a run, and what is done when it is lost.

    `open_board(after_loss)` brings it up (open_board with the run's options);
    the first board is had at the first call of `board()`. A boot that
    stalls is tried once more. A board that stops answering, or a line to
    it that goes away, is brought up again (booted anew, or power cycled)
    up to `reboots` times; after that, or when it cannot be brought up,
    `lost` says why and every later call of `board()` raises at once.
    `shown(board, after_loss)` is told of each board brought up."""

    def __init__(self, open_board: Callable[[bool], ContextManager[Board]], reboots: int = 0,
                 shown: Optional[Callable[[Board, bool], None]] = None) -> None:
        self._open_board = open_board
        self.reboots = reboots
        self._shown = shown
        self.lost: Optional[str] = None      # why the board cannot be had any more
        self._board: Optional[Board] = None
        self._stack: Optional[contextlib.ExitStack] = None
        self._opened = 0

    @property
    def current(self) -> Optional[Board]:
        """The board that is up now, if any."""
        return self._board

    def board(self) -> Board:
        """The board, brought up at the first call. Raises BoardError with
        what went wrong when it cannot be had."""
        if self._board is None:
            if self.lost:
                raise BoardError(self.lost)
            self._bring_up()
        assert self._board is not None
        return self._board

    def _bring_up(self) -> None:
        after_loss = self._opened > 0
        for attempt in range(1, BOOT_ATTEMPTS + 1):
            stack = contextlib.ExitStack()
            try:
                self._board = stack.enter_context(self._open_board(after_loss))
            except BootStalled as stalled:
                stack.close()
                if attempt < BOOT_ATTEMPTS:
                    log.warning(f"{stalled.machine}: {stalled}; booting it once more")
                    continue
                error: BoardError = stalled
            except BoardError as failed:
                stack.close()
                error = failed
            else:
                self._stack = stack
                self._opened += 1
                if self._shown:
                    self._shown(self._board, after_loss)
                return
            if isinstance(error, LineLost) and error.during:
                self.lost = f"the board was lost during {error.during}: {error}"
            else:
                self.lost = f"the board could not be {'booted again' if after_loss else 'reached'}: {error}"
            raise error

    @staticmethod
    def is_lost(board: Board, error: BoardError) -> bool:
        """Whether `error` on `board` means the board itself was lost: its
        shell stopped answering, or a line to it went away."""
        return board.stopped_answering or isinstance(error, LineLost)

    def recover(self, error: BoardError, during: str) -> Board:
        """After the board was lost by `error` during `during`: the board
        brought up anew. Raises BoardError, the line to end `during` with,
        when no more reboots are left or it cannot be brought up (what
        failed then is its __cause__)."""
        self.close()
        if self.reboots == 0:
            how = "was lost (a line to it went away)" if isinstance(error, LineLost) else "stopped answering"
            self.lost = f"the board {how} during '{during}'"
            raise error
        self.reboots -= 1
        try:
            return self.board()
        except BoardError as failure:
            # What failed is the cause, for the caller to show.
            raise BoardError(f"{error}; {self.lost}") from failure

    def close(self) -> None:
        if self._stack:
            stack, self._stack, self._board = self._stack, None, None
            stack.close()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
