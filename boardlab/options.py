"""The board's command line, as scripts/board and the board suite take it:
the options, their checks, scripts/board's commands with the module's
script for each, and the login they give. A wrong command line is a
UsageError, which the entry points say in one line, with status 2."""

import argparse
import dataclasses
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from . import builds, description, labgrid_env, steps
from .description import LINE_STATUS, BoardDescription, Expectations, Install, Login
from .errors import UsageError
from .facts import DEFAULT_INSTALL_DIR
from .line import LineSettings
from .address import TRANSPORTS
from .machines import DEFAULT_MACHINE, MACHINES
from .module import ModuleScript
from .ssh import BOARD_PASSWORD_VARIABLE, PASSWORD_FROM



def positive_seconds(text: str) -> float:
    """A time given on the command line: a number of seconds above 0."""
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"a time above 0 s is needed, not {text}")
    return seconds


# (option, what argparse takes for it): the board's options, as a table so
# that a command line mixing them with commands can be split without
# argparse's internals.
BOARD_OPTIONS: List[Tuple[str, Dict[str, Any]]] = [
    ("--board", dict(metavar="FILE",
                     help="the board as a lab describes it in a file (TOML, docs/lab.md), in place of the options "
                          "below")),
    ("--labgrid-env", dict(metavar="FILE",
                           help="the board as a lab's labgrid environment file describes it (docs/labgrid.md), in "
                                "place of the options below")),
    ("--labgrid-role", dict(metavar="NAME", default="main",
                            help="the environment's target that is the board (default main)")),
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
    # Each transport's own (SSH's -o options and configuration file).
    *(argument for transport in TRANSPORTS.values() for argument in transport.arguments),
    ("--loopback", dict(action="store_true", help="no module: a wire joins the port's TX to its RX")),
    ("--install", dict(action="store_true",
                       help="send the programs over the console first (done anyway when the board has none)")),
    ("--build", dict(choices=sorted(builds.BUILDS), help="the build to install (default: from the board's uname -m)")),
    ("--install-dir", dict(default=DEFAULT_INSTALL_DIR, metavar="DIR",
                           help=f"where on the board (default {DEFAULT_INSTALL_DIR})")),
    ("--prompt-timeout", dict(type=positive_seconds, default=steps.PROMPT, metavar="S",
                              help=f"seconds to wait for a shell prompt on a real board (default {steps.PROMPT:g})")),
    ("--allow-held-port", dict(action="store_true",
                               help="run even when another program on the board holds the module's port open")),
    ("--steps", dict(action="store_true", help="also say each step the tool takes as it starts and ends, with its "
                                               "time (where a run that stopped was)")),
    ("--console-log", dict(metavar="FILE", help="write the whole console conversation, both ways, to FILE as it happens: a line "
                                                 "per line of text, with the seconds since the start, < from "
                                                 "the board and > to it (a password and an upload's payload "
                                                 "show as [password] and [N lines of base64 for PATH])")),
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


# What a job gives beside a shared board file: what differs from one job
# on the board to the next (the suite's --junit-xml and --case as well).
PER_JOB = ("--console-log", "--steps")


def add_options(parser: argparse.ArgumentParser, suite: bool = False) -> None:
    group = parser.add_argument_group("the board")
    for option, settings in BOARD_OPTIONS + (SUITE_OPTIONS if suite else []):
        group.add_argument(option, **settings)


def _dest(option: str) -> str:
    return option[2:].replace("-", "_")


def describe(args: argparse.Namespace) -> BoardDescription:
    """The board the options name (an emulated one when none is named):
    the file --board names, or the options themselves. Raises UsageError
    with what is wrong before any board is touched: a wrong combination, a
    password file that cannot be read, an option or a configuration file
    that ssh refuses. Checked once: the record itself does nothing."""
    whole = "--board" if getattr(args, "board", None) else "--labgrid-env" if getattr(args, "labgrid_env", None) \
        else None
    # labgrid's own option (its pytest plugin's, or board_test.py's).
    coordinator = getattr(args, "lg_coordinator", None)
    if coordinator and whole != "--labgrid-env":
        raise UsageError("--lg-coordinator names where a labgrid environment's place is: give the environment too "
                         "(--lg-env FILE)")
    if whole:
        # A labgrid environment may leave the power to the job.
        beside = (*PER_JOB, "--power-cycle") if whole == "--labgrid-env" else PER_JOB
        given = [option for option, settings in BOARD_OPTIONS + SUITE_OPTIONS
                 if option not in (whole, "--labgrid-role", *beside)
                 and getattr(args, _dest(option), None) not in (None, False, settings.get("default"))]
        if given:
            raise UsageError(f"{whole} FILE describes the whole board: give {', '.join(given)} in the file instead "
                             f"(beside it a job gives only {', '.join(beside)})")
        described = (description.load(args.board) if whole == "--board" else
                     labgrid_env.load(args.labgrid_env, args.labgrid_role, coordinator))
        power_cycle = getattr(args, "power_cycle", None)
        if power_cycle:
            if described.labgrid_power:
                raise UsageError("--power-cycle: the environment's power driver cycles the board's power already")
            described = dataclasses.replace(described, power_cycle=power_cycle)
        if args.console_log:
            described = dataclasses.replace(described, console_log=args.console_log)
        return described
    # The transports' own options given, as their records: the check says
    # when they are not the console's transport's.
    given = [record for record in (transport.from_args(args) for transport in TRANSPORTS.values()
                                   if transport.from_args) if record is not None]
    user, _, password = args.login.partition(":")
    data_bits = getattr(args, "data_bits", None)
    line_status = getattr(args, "line_status", None)
    return description.check(BoardDescription(
        machine=args.machine or (None if args.console else DEFAULT_MACHINE),
        console=description.console_address(args.console) if args.console else None,
        console_options=given[0] if given else None,
        port=args.port, module_line=args.module_line, loopback=args.loopback,
        login=Login(user, password or None, args.password_file),
        install=Install(args.install, args.build, args.install_dir),
        power_cycle=getattr(args, "power_cycle", None), prompt_timeout=args.prompt_timeout,
        allow_held_port=args.allow_held_port, console_log=args.console_log,
        expects=Expectations(getattr(args, "driver", None),
                             description.data_bits(data_bits) if data_bits else Expectations().data_bits,
                             LINE_STATUS[line_status] if line_status else None)))


def for_machine(name: str) -> BoardDescription:
    """The options as `--machine NAME` and nothing else gives them."""
    parser = argparse.ArgumentParser()
    add_options(parser)
    return describe(parser.parse_args(["--machine", name]))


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


def parse_heartbeat(text: str) -> Tuple[int, float]:
    length, _, interval = text.partition(":")
    try:
        parsed = int(length), float(interval)
    except ValueError:
        parsed = (0, 0.0)
    if parsed[0] < 1 or not parsed[1] > 0:
        raise ValueError(f"--heartbeat takes LENGTH:SECONDS, e.g. 16:1; not {text}")
    return parsed


def _number(kind: Callable[[str], Any], option: str, least: float = float("-inf")) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise ValueError(f"{option} takes a number, not {text}") from None
        if not value >= least:
            raise ValueError(f"{option} takes a number from {least}, not {text}")
        return value
    return parse


class ModuleOption(NamedTuple):
    """A module option: the ModuleScript field it sets, how its value is
    read (None: a flag, which takes none), and what --help says of it."""

    field: str
    parse: Optional[Callable[[str], Any]]
    metavar: str
    help: str


# Module options of scripts/board: each applies to the command after it.
MODULE_OPTIONS = {
    "--answer": ModuleOption("answer", _number(int, "--answer"), "N", "answer the reboot frame with N bytes"),
    "--answer-delay": ModuleOption("answer_delay", _number(float, "--answer-delay"), "S",
                                   "... after S seconds (default 0.05)"),
    "--answer-from": ModuleOption("answer_from", _number(int, "--answer-from", 1), "K",
                                  "... only from the K-th frame on, as a module still booting (default 1)"),
    "--send-at": ModuleOption("sends", parse_send_at, "S:HEX,...", "send these bytes S seconds after the command starts"),
    "--heartbeat": ModuleOption("heartbeat", parse_heartbeat, "LEN:S",
                                "talk on its own: a line of LEN bytes every S seconds (a status line; LEN a FIFO's "
                                "size: bursts; S over 1: pauses longer than a window)"),
    "--sentences": ModuleOption("sentences", _number(float, "--sentences", 0.001), "S",
                                "talk on its own: GNSS sentences, epochs of varying length, every S seconds"),
    "--stream": ModuleOption("stream", None, "", "talk on its own: a log without pause, at the line's full rate"),
    "--talk-from": ModuleOption("talk_from", _number(float, "--talk-from", 0), "S",
                                "... from S seconds after the command starts (default 0)"),
    "--echo": ModuleOption("echo", None, "", "send back every byte it receives, as a module with echo on"),
    "--pieces": ModuleOption("pieces", _number(int, "--pieces", 1), "N",
                             "hand the module's bytes over N at a time at the line's rate, as a UART's FIFO or a USB "
                             "bridge's packets do (default: each write whole)"),
    "--line": ModuleOption("settings", parse_line, "BAUD,BITS,PARITY,STOP",
                           "the module line's settings (none, odd or even; 1 or 2); default: what the command's "
                           "jixin_* arguments set")}


@dataclass
class Commands:
    """scripts/board's command line, split: the board's options (not yet
    checked) and each command with its module script."""

    args: argparse.Namespace
    runs: List[Tuple[str, ModuleScript]]
    help: bool = False      # -h or --help: nothing else is looked at


def split_commands(argv: List[str], parser: argparse.ArgumentParser) -> Commands:
    """scripts/board's command line: the board's options, and each command
    with the module script the options before it give. Raises UsageError
    on a wrong one."""
    flags = {option for option, settings in BOARD_OPTIONS if settings.get("action") == "store_true"}
    board_argv: List[str] = []
    runs: List[Tuple[str, ModuleScript]] = []
    script = ModuleScript()
    items = iter(argv)
    for item in items:
        if item in ("-h", "--help"):
            return Commands(argparse.Namespace(), [], help=True)
        if item in flags:
            board_argv.append(item)
            continue
        if any(item == option for option, _ in SUITE_OPTIONS):
            raise UsageError(f"{item} is an option of the board cases (tests/board/board_test.py), "
                             "not of scripts/board (see --help)")
        if item.startswith("--") and not any(item == option for option, _ in BOARD_OPTIONS) \
                and item not in MODULE_OPTIONS:
            raise UsageError(f"unknown option {item} (see --help)")
        if not item.startswith("--"):
            runs.append((item, script))
            script = ModuleScript()
            continue
        if item in MODULE_OPTIONS and MODULE_OPTIONS[item].parse is None:
            setattr(script, MODULE_OPTIONS[item].field, True)
            continue
        value = next(items, None)
        if value is None:
            raise UsageError(f"{item} needs a value (see --help)")
        if item in MODULE_OPTIONS:
            option = MODULE_OPTIONS[item]
            assert option.parse is not None
            try:
                parsed = option.parse(value)
            except ValueError as error:
                raise UsageError(str(error)) from None
            if option.field == "sends":
                script.sends.append(parsed)
            else:
                setattr(script, option.field, parsed)
        else:
            board_argv += [item, value]
    return Commands(parser.parse_args(board_argv), runs)
