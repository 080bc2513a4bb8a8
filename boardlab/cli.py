"""The command line that scripts/board and the board suite share: which
board (an emulated machine, or a real one on local or network lines), how
to reach it, and the module's script for each command of scripts/board."""

import argparse
import contextlib
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Protocol, TextIO, Tuple, Union

from . import builds, emulator, images, ssh
from .board import (DEFAULT_INSTALL_DIR, QUERY_ALWAYS_BUSY, QUERY_ANSWERED, QUERY_UNSUPPORTED, Board, BoardFacts,
                    BoardSideReplug, InstallProgress, Power, PowerCommand, Replug, held_port_message, reach)
from .errors import BoardError
from .line import LineSettings, is_ssh, is_url, open_line, parse_console
from .machines import DEFAULT_MACHINE, MACHINES, Machine, QemuDevice
from .module import RAW_TCP_ADVICE, HostModule, Module, ModuleScript
from .shell import Shell
from .ssh import BOARD_PASSWORD_VARIABLE, PASSWORD_FROM

LINE_STATUS = {"answered": QUERY_ANSWERED, "always-busy": QUERY_ALWAYS_BUSY, "unsupported": QUERY_UNSUPPORTED}

# (option, what argparse takes for it): the board's options, as a table so
# that a command line mixing them with commands can be split without
# argparse's internals.
BOARD_OPTIONS: List[Tuple[str, Dict[str, Any]]] = [
    ("--machine", dict(choices=sorted(MACHINES),
                       help="boot this emulated machine (default vexpress-a9 when no --console is given)")),
    ("--console", dict(metavar="DEV[:BAUD]|URL",
                       help="a real board's console: the host's tty wired to it (default baud 115200), a "
                            "lab's rfc2217://HOST:PORT or socket://HOST:PORT, or ssh://[USER@]HOST[:PORT] for "
                            "its shell over SSH")),
    ("--module-line", dict(metavar="DEV|URL",
                           help="the host's end of the cable to the board's module port, or a lab's URL for it")),
    ("--port", dict(metavar="DEV", help="the module port on the board, e.g. /dev/ttyS1")),
    ("--login", dict(metavar="USER[:PASSWORD]", default="root",
                     help="answer a login prompt so (default root, no password); a password here is seen by every "
                          f"user of this host in its process list: prefer {PASSWORD_FROM}")),
    ("--password-file", dict(metavar="FILE",
                             help="the password for the login prompt or the SSH server, on the file's first line "
                                  f"(or in the environment variable {BOARD_PASSWORD_VARIABLE})")),
    ("--ssh-option", dict(action="append", default=[], metavar="OPTION",
                          help="pass -o OPTION to ssh for an ssh:// console, e.g. IdentityFile=~/.ssh/board "
                               "(repeatable); it holds over the tool's own settings and your ssh configuration")),
    ("--ssh-config", dict(metavar="FILE",
                          help="the ssh configuration file for an ssh:// console (ssh -F FILE), in place of "
                               "~/.ssh/config: a lab's Host entries for its boards")),
    ("--loopback", dict(action="store_true", help="no module: a wire joins the port's TX to its RX")),
    ("--install", dict(action="store_true",
                       help="send the programs over the console first (done anyway when the board has none)")),
    ("--build", dict(choices=sorted(builds.BUILDS), help="the build to install (default: from the board's uname -m)")),
    ("--install-dir", dict(default=DEFAULT_INSTALL_DIR, metavar="DIR",
                           help=f"where on the board (default {DEFAULT_INSTALL_DIR})")),
    ("--prompt-timeout", dict(type=float, default=60.0, metavar="S",
                              help="seconds to wait for a shell prompt on a real board (default 60)")),
    ("--allow-held-port", dict(action="store_true",
                               help="run even when another program on the board holds the module's port open")),
    ("--console-log", dict(metavar="FILE", help="write the whole console conversation, both ways, to FILE")),
]
# What the board cases alone take: what a real board's port is known to do,
# for the cases to expect, and how to boot it again.
SUITE_OPTIONS: List[Tuple[str, Dict[str, Any]]] = [
    ("--driver", dict(help="the kernel driver the port must be bound to, as sysfs names it (a real board)")),
    ("--data-bits", dict(metavar="LIST",
                         help="character sizes the port and the module line's adapter both take (a real board; "
                              "default 7,8)")),
    ("--line-status", dict(choices=sorted(LINE_STATUS),
                           help="what the port's driver does with the transmitter-status query (a real board; "
                                "taken as answered unless told)")),
    ("--power-cycle", dict(metavar="COMMAND",
                           help="a host command that powers a real board off and on: a board that stops "
                                "answering is booted so and the cases go on")),
]


def add_options(parser: argparse.ArgumentParser, suite: bool = False) -> None:
    group = parser.add_argument_group("the board")
    for option, settings in BOARD_OPTIONS + (SUITE_OPTIONS if suite else []):
        group.add_argument(option, **settings)


class SaysWhatIsWrong(Protocol):
    """Where a wrong command line is said: argparse's parser, or pytest's."""

    def error(self, message: str) -> NoReturn:
        ...


def check_options(parser: SaysWhatIsWrong, args: argparse.Namespace) -> None:
    """Says what is wrong with the command line before any board is
    touched: a wrong combination, a password file that cannot be read, an
    option or a configuration file that ssh refuses."""
    if args.password_file:
        try:
            with open(args.password_file):
                pass
        except OSError as error:
            parser.error(f"cannot read the password file {args.password_file}: {error.strerror}")
    over_ssh = bool(args.console) and is_ssh(args.console)
    if (args.ssh_option or args.ssh_config) and not over_ssh:
        parser.error("--ssh-option and --ssh-config are for a console reached over SSH (--console ssh://...)")
    if over_ssh:
        try:
            ssh.settings(args.console, args.ssh_option, args.ssh_config)
        except ssh.SshUsageError as error:
            parser.error(f"ssh refuses what was given for {args.console}: {error}")
        except BoardError as error:
            parser.error(str(error))
    if args.console:
        if args.machine:
            parser.error("give --machine or --console, not both")
        if not args.port:
            parser.error("--console needs --port, the module's port on the board")
        if not args.module_line and not args.loopback:
            parser.error("--console needs --module-line, or --loopback when a wire joins the port's TX to its RX")
        if args.module_line and args.loopback:
            parser.error("--loopback takes no --module-line: the wire is the module")
    else:
        if args.module_line or args.port:
            parser.error("--module-line and --port belong to a real board: give --console too")
        if getattr(args, "power_cycle", None):
            parser.error("--power-cycle belongs to a real board: an emulated one is booted again anyway")
        told = [option for option in ("--driver", "--data-bits", "--line-status")
                if getattr(args, option[2:].replace("-", "_"), None)]
        if told:
            parser.error(f"{', '.join(told)} describe a real board's port: an emulated machine's are known")
        args.machine = args.machine or DEFAULT_MACHINE


def parse_line(text: str) -> LineSettings:
    """BAUD,BITS,PARITY,STOP, e.g. 9600,7,odd,2."""
    fields = text.split(",")
    if len(fields) != 4 or not fields[0].isdigit() or fields[1] not in ("5", "6", "7", "8") \
            or fields[2] not in ("none", "odd", "even") or fields[3] not in ("1", "2"):
        raise ValueError(f"--line takes BAUD,BITS,PARITY,STOP with 5 to 8 bits, none, odd or even and 1 or 2 stop "
                         f"bits, e.g. 9600,7,odd,2; not {text}")
    return LineSettings(int(fields[0]), int(fields[1]), fields[2], int(fields[3]))


def parse_send_at(text: str) -> Tuple[float, bytes]:
    at, _, data = text.partition(":")
    try:
        return float(at), bytes(int(b, 16) for b in data.split(","))
    except ValueError:
        raise ValueError(f"--send-at takes SECONDS:HEX,HEX,..., e.g. 5.5:55,aa; not {text}") from None


def _number(kind: Callable[[str], Any], option: str) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            return kind(text)
        except ValueError:
            raise ValueError(f"{option} takes a number, not {text}") from None
    return parse


# Module options of scripts/board: each applies to the command after it.
MODULE_OPTIONS = {"--answer": ("answer", _number(int, "--answer")),
                  "--answer-delay": ("answer_delay", _number(float, "--answer-delay")),
                  "--send-at": ("sends", parse_send_at),
                  "--line": ("line", parse_line)}


def split_commands(argv: List[str], parser: argparse.ArgumentParser,
                   on_help: Callable[[], None]) -> Tuple[argparse.Namespace, List[Tuple[str, ModuleScript]]]:
    """scripts/board's command line: the board's options, and each command
    with the module script the options before it give. Exits with one line
    on a wrong one."""
    flags = {option for option, settings in BOARD_OPTIONS if settings.get("action") == "store_true"}
    board_argv: List[str] = []
    runs: List[Tuple[str, ModuleScript]] = []
    script = ModuleScript()
    items = iter(argv)
    for item in items:
        if item in ("-h", "--help"):
            on_help()
            sys.exit(0)
        if item in flags:
            board_argv.append(item)
            continue
        if any(item == option for option, _ in SUITE_OPTIONS):
            sys.exit(f"board: {item} is an option of the board cases (tests/board/board_test.py), "
                     "not of scripts/board (see --help)")
        if item.startswith("--") and not any(item == option for option, _ in BOARD_OPTIONS) \
                and item not in MODULE_OPTIONS:
            sys.exit(f"board: unknown option {item} (see --help)")
        if not item.startswith("--"):
            runs.append((item, script))
            script = ModuleScript()
            continue
        value = next(items, None)
        if value is None:
            sys.exit(f"board: {item} needs a value (see --help)")
        if item in MODULE_OPTIONS:
            field, parse = MODULE_OPTIONS[item]
            try:
                parsed = parse(value)
            except ValueError as error:
                sys.exit(f"board: {error}")
            if field == "sends":
                script.sends.append(parsed)
            else:
                setattr(script, field, parsed)
        else:
            board_argv += [item, value]
    args = parser.parse_args(board_argv)
    check_options(parser, args)
    if not runs:
        sys.exit("board: no command given (see --help)")
    return args, runs


def describe(board: Board) -> str:
    """One line on what the board is and how it was reached: only what was
    given or measured."""
    parts = [f"port {board.port}"]
    if board.driver:
        parts.append(f"driver {board.driver}")
    if board.line_status:
        parts.append(f"transmitter-status query {board.line_status}")
    if board.boot_seconds is not None:
        parts.insert(0, f"booted in {board.boot_seconds:.1f} s")
    if board.loopback:
        parts.append("a wire from TX to RX")
    return f"({'; '.join(parts)}; builds {', '.join(board.builds)})"


class ProgressBar:
    """An upload's progress on the host's terminal; a line at each end when
    standard error is not a terminal."""

    def __init__(self, stream: TextIO = sys.stderr, width: int = 30) -> None:
        self.stream = stream
        self.width = width
        self.tty = stream.isatty()
        self._started: Dict[str, float] = {}
        self._shown = 0.0

    def __call__(self, program: str, done: int, total: int, board_side: bool = False) -> None:
        """`done` of `total` bytes of `program` went; with `board_side`, the
        board has read about as many (a second bar, for a network line that
        takes a file far faster than the board reads it)."""
        now = time.monotonic()
        started = self._started.setdefault(program, now)
        if done == total or (self.tty and now - self._shown >= 0.2):
            self._shown = now
            filled = self.width * done // max(total, 1)
            what = f"  board reads{'' if done == total else ' ~'}" if board_side else f"upload {program:13}"
            text = (f"{what:20} [{'#' * filled}{'.' * (self.width - filled)}] {100 * done // max(total, 1):3d}% "
                    f"{done // 1024}/{total // 1024} KiB {now - started:5.1f} s")
            if self.tty:
                self.stream.write("\r" + text + ("\n" if done == total else ""))
            elif done == total:
                self.stream.write(text + "\n")
            self.stream.flush()


def _check_port(board: Board, args: argparse.Namespace) -> None:
    """Stops when the module's port is not on the board, or when another
    program there holds it: a getty or a modem manager answers or eats the
    module's bytes."""
    board.wait_for_port()
    if args.allow_held_port:
        return
    holders = board.port_holders()
    if holders:
        raise BoardError(held_port_message(board.port, holders))


def _reach_lines(args: argparse.Namespace, path: str, baud: int, password: Optional[str], module_sim: Optional[str],
                 build_dir: Union[str, Path], raw_tcp_advice: str) -> Optional[HostModule]:
    """Opens the module line (None for a wire) before the console is
    reached, so that a missing adapter or an unreachable exporter is said
    at once; each line that cannot be had is named, in one line."""
    problems = {device: f"no such device on the host: {device}" for device in (path, args.module_line)
                if device and not is_url(device) and not os.path.exists(device)}
    module = None
    if not args.loopback and args.module_line not in problems:
        try:
            module = HostModule(module_sim or builds.host_module_sim(build_dir), args.module_line,
                                raw_tcp_advice=raw_tcp_advice)
        except BoardError as error:
            problems[args.module_line] = str(error)
    if problems and path not in problems:
        try:
            open_line(path, LineSettings(baud), exclusive=True, role="console", ssh_options=args.ssh_option,
                      password=password, ssh_config=args.ssh_config).close()
        except BoardError as error:
            problems[path] = str(error)
    if problems:
        if module:
            module.close()
        raise BoardError("; ".join(problems[device] for device in (path, args.module_line) if device in problems))
    return module


def _wait_for_ssh(url: str, options: List[str], password: Optional[str], seconds: float,
                  config: Optional[str] = None) -> None:
    """After a power cycle: waits until the board's SSH server answers."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            open_line(url, role="console", ssh_options=options, password=password, ssh_config=config).close()
            return
        except BoardError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(2.0)


def _make_ready(board: Board, args: argparse.Namespace, progress: InstallProgress, build_first: bool,
                install_missing: bool) -> None:
    """Checks the module's port, then puts the programs on a board that
    lacks them (or on any, with --install)."""
    _check_port(board, args)
    if args.install or (install_missing and not board.has_programs_on_path()):
        _install(board, args, progress, build_first)


def _install(board: Board, args: argparse.Namespace, progress: InstallProgress,
             build_first: bool) -> None:
    build = args.build or board.pick_build()
    if build_first:
        builds.build_programs([build])
    took = board.install(build, args.install_dir, progress)
    print(f"board: installed the {build} build in {args.install_dir} ({took:.1f} s)", flush=True)


# The build a run names when the tool installs the programs itself, or
# finds them on a real board's PATH: which one it is is known only there.
INSTALLED = "installed"


@dataclass(frozen=True)
class Plan:
    """What the options say of the board before it is reached: enough to
    know which cases apply to it, and with which builds."""

    facts: BoardFacts
    replug: Optional[type] = None   # Replug or BoardSideReplug, when its port can be pulled out
    packaged: bool = False          # its programs come as a package for dpkg

    @property
    def name(self) -> str:
        return self.facts.name


def machine_plan(machine: Machine, loopback: bool = False, install: bool = False) -> Plan:
    facts = machine.facts(loopback)
    if install:
        facts.programs, facts.sigill_builds = {INSTALLED: ""}, ()
    replug = (Replug if isinstance(machine.replug, QemuDevice) else BoardSideReplug) if machine.replug else None
    return Plan(facts, replug, machine.userland == "debian")


def plan(args: argparse.Namespace) -> Plan:
    """The board the options name, as far as it is known without it."""
    if args.machine:
        return machine_plan(MACHINES[args.machine], args.loopback, args.install)
    return Plan(real_board_facts(args))


def real_board_facts(args: argparse.Namespace) -> BoardFacts:
    path, _ = parse_console(args.console)
    data_bits_option = getattr(args, "data_bits", None) or "7,8"
    try:
        data_bits = tuple(int(b) for b in data_bits_option.split(","))
    except ValueError:
        raise BoardError(f"--data-bits takes a list such as 7,8, not {data_bits_option}") from None
    return BoardFacts(name=f"board on {path}", port=args.port, programs={INSTALLED: ""},
                      driver=getattr(args, "driver", None), data_bits=data_bits,
                      line_status=LINE_STATUS.get(getattr(args, "line_status", None) or ""), loopback=args.loopback)


def login(args: argparse.Namespace) -> Tuple[str, Optional[str]]:
    """The user and password the options give: the password from --login,
    --password-file or the environment, in that order."""
    user, _, password = args.login.partition(":")
    if not password and args.password_file:
        try:
            lines = Path(args.password_file).read_text().splitlines()
        except OSError as error:
            raise BoardError(f"cannot read the password file {args.password_file}: {error.strerror}") from None
        password = lines[0] if lines else ""
    return user, password or os.environ.get(BOARD_PASSWORD_VARIABLE) or None


@contextlib.contextmanager
def open_board(args: argparse.Namespace, module_sim: Optional[str], build_dir: Union[str, Path],
               progress: Optional[InstallProgress] = None, build_first: bool = True,
               again: bool = False, install_missing: bool = True,
               raw_tcp_advice: str = RAW_TCP_ADVICE) -> Iterator[Board]:
    """Yields the Board the options name, its programs in place. With
    `build_first`, the programs it needs are built (or brought up to date)
    first; without, they must be there. `again` says the board stopped
    answering before: an emulated one boots anew, a real one is power
    cycled when the lab can. A board without the programs on its PATH gets
    them, unless not `install_missing` (its cases install a package)."""
    shown: InstallProgress = progress or ProgressBar()
    user, password = login(args)
    # A board booted again goes on in the same transcript.
    log = (args.console_log, again) if args.console_log else None
    if args.machine:
        machine = MACHINES[args.machine]
        if build_first:
            images.build_machine_programs([machine])
        prepared = images.prepare(build_dir, machine)
        sim = module_sim or builds.host_module_sim(build_dir)
        with contextlib.ExitStack() as turn:
            turn.enter_context(emulator.busy_start())
            with emulator.booted(prepared, sim, loopback=args.loopback, console_log=log, user=user,
                                 password=password) as board:
                if machine.userland == "debian":
                    board.facts.packages = builds.packages(build_dir, build=build_first)
                _make_ready(board, args, shown, build_first, install_missing)
                turn.close()
                yield board
        return
    path, baud = parse_console(args.console)
    facts = real_board_facts(args)
    if again:
        print(f"board: power cycling the board: {args.power_cycle}", flush=True)
        power: Power = PowerCommand(args.power_cycle)
        power.cycle()
    module = _reach_lines(args, path, baud, password, module_sim, build_dir, raw_tcp_advice)

    def on_module_line(shell: Shell) -> Module:
        assert module is not None
        return module
    try:
        if again and is_ssh(path):
            _wait_for_ssh(path, args.ssh_option, password, args.prompt_timeout, args.ssh_config)
        with reach(path, facts, on_module_line if module else None, baud=baud, user=user, password=password,
                   prompt_timeout=args.prompt_timeout, console_log=log, ssh_options=args.ssh_option,
                   ssh_config=args.ssh_config) as board:
            _make_ready(board, args, shown, build_first, install_missing)
            yield board
    finally:
        if module:
            module.close()
