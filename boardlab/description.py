"""A board as a lab describes it: typed records that the command line
builds (options.describe), that a lab keeps in a file per board (load),
and that tests build directly. Nothing below the entry points sees the
command line.

A board's file is TOML (Python's tomllib reads it; any lab tooling can
write it); docs/lab.md shows one. Its keys are the records' fields:

  machine = "vexpress-a9"                    # an emulated board, or a real one:
  console = "rfc2217://lab:4001"             # DEV, DEV:BAUD or an address
  port = "/dev/ttyS1"
  module_line = "rfc2217://lab:4002"         # or loopback = true
  power_cycle = "ssh lab pdu-outlet 3 cycle"
  prompt_timeout = 60
  allow_held_port = false
  console_log = "board1.log"
  [login]    user, password_file (never the password itself)
  [ssh]      options = ["IdentityFile=..."], config
  [install]  always, build, directory
  [expects]  driver, data_bits = [7, 8], line_status

A relative path in a file (console_log, login.password_file, ssh.config)
is taken from the file's folder, so that a lab's files work from wherever
its jobs run.
"""

import os
import re
import tomllib
from dataclasses import dataclass, field, fields, replace
from pathlib import Path
from typing import Any, Dict, Optional, Tuple, Type, TypeVar, Union, get_args, get_origin

from . import steps
from .address import TRANSPORTS, parse_console, transport_of
from .builds import BUILDS
from .errors import BoardError, BoardFileError, UsageError
from .facts import DEFAULT_INSTALL_DIR, LineStatusQuery
from .line import Access
from .machines import MACHINES
from .ssh import BOARD_PASSWORD_VARIABLE

# What a lab calls each answer to the transmitter-status query.
LINE_STATUS = {"answered": LineStatusQuery.ANSWERED, "always-busy": LineStatusQuery.ALWAYS_BUSY,
               "unsupported": LineStatusQuery.UNSUPPORTED}


@dataclass(frozen=True)
class Login:
    """Who logs in at a login prompt (and over SSH)."""

    user: str = "root"
    password: Optional[str] = None        # given with the user: seen in the host's process list
    password_file: Optional[str] = None   # the password on its first line

    def credentials(self) -> Tuple[str, Optional[str]]:
        """The user and password: the password given, else the file's, else
        the environment's, read now (a board brought up again reads it again)."""
        password = self.password
        if not password and self.password_file:
            try:
                lines = Path(self.password_file).read_text().splitlines()
            except OSError as error:
                raise BoardError(f"cannot read the password file {self.password_file}: {error.strerror}") from None
            password = lines[0] if lines else ""
        return self.user, password or os.environ.get(BOARD_PASSWORD_VARIABLE) or None


@dataclass(frozen=True)
class ConsoleAddress:
    """A real board's console: a device of the host at a baud, or an
    address whose scheme names its transport."""

    address: str
    baud: int = 115200


@dataclass(frozen=True)
class Install:
    """Putting the programs on the board: `always`, or when its PATH has none."""

    always: bool = False
    build: Optional[str] = None            # default: the board's core decides
    directory: str = DEFAULT_INSTALL_DIR


@dataclass(frozen=True)
class Expectations:
    """What a real board's port is known to do, for the cases to expect."""

    driver: Optional[str] = None
    data_bits: Tuple[int, ...] = (7, 8)
    line_status: Optional[LineStatusQuery] = None


@dataclass(frozen=True, kw_only=True)
class BoardDescription:
    """One board: an emulated machine, or a real one on its console and
    module line. A plain record: check() says, once, before any board is
    touched, whether it can be right."""

    machine: Optional[str] = None
    console: Optional[ConsoleAddress] = None
    port: Optional[str] = None
    module_line: Optional[str] = None
    loopback: bool = False
    login: Login = field(default_factory=Login)
    install: Install = field(default_factory=Install)
    power_cycle: Optional[str] = None
    # A labgrid environment's file and target whose power driver cycles
    # the board (labgrid_env.Power), in place of a command.
    labgrid_power: Optional[Tuple[str, str]] = None
    prompt_timeout: float = steps.PROMPT
    allow_held_port: bool = False
    console_log: Optional[str] = None
    expects: Expectations = field(default_factory=Expectations)
    # What the console's transport takes of its own: its Transport's
    # record (ssh.SshOptions for an ssh:// console).
    console_options: Any = None
    # What the board is called in reports, where its console's address
    # changes from run to run (a labgrid target's exporter port).
    name: Optional[str] = None

    def console_access(self, password: Optional[str] = None) -> Access:
        """What reaching the console takes besides its address."""
        return Access(password, self.console_options)

    @property
    def reboots(self) -> int:
        """How often a board lost mid-run is brought up again: once where
        that can be done (an emulated board, or a real one with a power cycle)."""
        return 1 if self.machine or self.power_cycle or self.labgrid_power else 0


# A device path as the board's shell takes it without quoting: what udev
# and the kernel name ports with (by-id and by-path names among them).
PLAIN_PORT = re.compile(r"/[A-Za-z0-9._+:@%=,/-]+")


def check(described: BoardDescription) -> BoardDescription:
    """`described`, when it can be right; else UsageError, before any
    board is touched. Reads the password file and asks the console's
    transport (ssh -G reads the user's configuration): the entry points
    check a description once."""
    if described.port is not None and not PLAIN_PORT.fullmatch(described.port):
        raise UsageError(f"--port {described.port!r} is not a device path: one from / of letters, digits and "
                         "._+:@%=,/- alone")
    folder = described.install.directory
    if not folder.startswith("/") or any(ord(char) < 32 or ord(char) == 127 for char in folder):
        raise UsageError(f"--install-dir {folder!r} is not a folder's path on the board: one from /, on one line")
    if described.login.password_file:
        try:
            with open(described.login.password_file):
                pass
        except OSError as error:
            raise UsageError(f"cannot read the password file {described.login.password_file}: {error.strerror}")
    if described.machine and described.machine not in MACHINES:
        raise UsageError(f"no emulated machine {described.machine}: one of {', '.join(sorted(MACHINES))}")
    if described.install.build and described.install.build not in BUILDS:
        raise UsageError(f"no build {described.install.build}: one of {', '.join(sorted(BUILDS))}")
    transport = transport_of(described.console.address) if described.console else None
    if described.console_options is not None:
        owner = next(each for each in TRANSPORTS.values()
                     if each.record and isinstance(described.console_options, each.record))
        if transport is not owner:
            raise UsageError(f"{' and '.join(owner.options)} are for a console reached over {owner.name} "
                             f"(--console {owner.scheme}://...)")
    if described.console and transport and transport.check:
        try:
            transport.check(described.console.address, described.console_access())
        except BoardError as error:
            raise UsageError(str(error))
    if described.console:
        if described.machine:
            raise UsageError("give --machine or --console, not both")
        if not described.port:
            raise UsageError("--console needs --port, the module's port on the board")
        if not described.module_line and not described.loopback:
            raise UsageError("--console needs --module-line, or --loopback when a wire joins the port's TX to "
                             "its RX")
        if described.module_line and described.loopback:
            raise UsageError("--loopback takes no --module-line: the wire is the module")
        return described
    if not described.machine:
        raise UsageError("give --machine or --console")
    if described.module_line or described.port:
        raise UsageError("--module-line and --port belong to a real board: give --console too")
    if described.power_cycle:
        raise UsageError("--power-cycle belongs to a real board: an emulated one is booted again anyway")
    told = [f"--{item.name.replace('_', '-')}" for item in fields(Expectations)
            if getattr(described.expects, item.name) != getattr(Expectations(), item.name)]
    if told:
        raise UsageError(f"{', '.join(told)} describe a real board's port: an emulated machine's are known")
    return described


def console_address(text: str) -> ConsoleAddress:
    """DEV, DEV:BAUD or an address, as a console is written."""
    try:
        address, baud = parse_console(text)
    except BoardError as error:
        raise UsageError(str(error)) from None
    return ConsoleAddress(address, baud)


def data_bits(text: str) -> Tuple[int, ...]:
    """7,8 -> (7, 8)."""
    try:
        return tuple(int(bits) for bits in text.split(","))
    except ValueError:
        raise UsageError(f"--data-bits takes a list such as 7,8, not {text}") from None


Record = TypeVar("Record")


def _takes(types: Tuple[type, ...], name: str) -> str:
    """What a key of these types takes, in a file's words."""
    if bool in types:
        return "true or false"
    if float in types:
        return "a number of seconds" if name.endswith("timeout") else "a number"
    if tuple in types:
        return "a list, such as [7, 8]" if name == "data_bits" else 'a list of texts, such as ["IdentityFile=..."]'
    return 'a text in quotes, such as "..."'


def _values(kind: type, table: Dict[str, Any], where: str, tables: Tuple[str, ...] = (),
            not_keys: Tuple[str, ...] = ()) -> Dict[str, Any]:
    """A file's table as a record's fields, each key and value checked: a
    typo is said, not taken as a default. `tables`: the tables the file
    also knows at this level; `not_keys`: fields a file does not give."""
    known = {item.name: item.type for item in fields(kind) if item.name not in not_keys}
    values = {}
    for name, value in table.items():
        if name not in known:
            names = [each for each in known if each not in tables] + [f"[{each}]" for each in tables]
            raise BoardFileError(f"{where}: unknown key {name} (known: {', '.join(names)})")
        value = tuple(value) if isinstance(value, list) else value
        annotation = known[name]
        members = get_args(annotation) if get_origin(annotation) is Union else (annotation,)
        types = tuple(get_origin(each) or each for each in members if each is not type(None))
        allowed = types + ((int,) if float in types else ())
        # TOML's true is a Python int too: only a flag takes it.
        if not isinstance(value, allowed) or (isinstance(value, bool) and bool not in types):
            raise BoardFileError(f"{where}: {name} = {_toml(value)} is not what it takes: "
                                 f"{_takes(types, name)}")
        values[name] = value
    return values


def _toml(value: Any) -> str:
    """A value as the file wrote it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, tuple):
        return "[" + ", ".join(map(_toml, value)) + "]"
    return repr(value)


def _record(kind: Type[Record], table: Dict[str, Any], where: str) -> Record:
    return kind(**_values(kind, table, where))


# The tables of a board's file, each a record of its own.
_TABLES = ("login", "install", "expects")


def _field_of(transport: Any, option: str) -> str:
    """The field of a transport's record an option of its sets: --ssh-config is config."""
    last = option.rsplit("-", 1)[-1]
    return next(item.name for item in fields(transport.record) if item.name.startswith(last))


# And each transport's own, for its options ([ssh]).
_TRANSPORT_TABLES = {transport.table: transport for transport in TRANSPORTS.values() if transport.table}


# The command line's options as a file's keys, for the checks both share.
_FILE_KEYS = {"--driver": "expects.driver", "--data-bits": "expects.data_bits",
              "--line-status": "expects.line_status", "--login": "[login]",
              "--password-file": "login.password_file", "--build": "install.build",
              "--install-dir": "install.directory",
              **{option: f"{transport.table}.{_field_of(transport, option)}"
                 for transport in _TRANSPORT_TABLES.values() for option in transport.options}}


def _in_file_words(message: str) -> str:
    """A check's words with each option as the file's key: --port is port."""
    return re.sub(r"--[a-z][a-z-]*", lambda found: _FILE_KEYS.get(found.group(0), found.group(0)[2:].replace("-", "_")),
                  message)


def load(path: str) -> BoardDescription:
    """The board a lab's file describes (see above). Each mistake is one
    BoardFileError that names the file and the key."""
    try:
        data = tomllib.loads(Path(path).read_text())
    except OSError as error:
        raise BoardFileError(f"cannot read the board description {path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise BoardFileError(f"{path} is not TOML: {error}") from None
    folder = Path(path).resolve().parent
    tables = {name: data.pop(name, {}) for name in _TABLES + tuple(_TRANSPORT_TABLES)}
    for name, table in tables.items():
        if not isinstance(table, dict):
            raise BoardFileError(f"{path}: {name} is a table ([{name}])")
    if "password" in tables["login"]:
        raise BoardFileError(f"{path}: a board's description keeps no password: give login.password_file, or "
                             f"{BOARD_PASSWORD_VARIABLE} in the environment")
    expects = tables["expects"]
    if "line_status" in expects:
        if expects["line_status"] not in LINE_STATUS:
            raise BoardFileError(f"{path}: expects.line_status is one of {', '.join(LINE_STATUS)}")
        expects["line_status"] = LINE_STATUS[expects["line_status"]]
    # A transport's table, given: its record, its paths from the file's folder.
    console_options: Any = None
    for name, transport in _TRANSPORT_TABLES.items():
        if tables[name] and transport.record:
            record: Any = _record(transport.record, tables[name], f"{path} [{name}]")
            console_options = transport.in_folder(record, folder) if transport.in_folder else record
    console = data.pop("console", None)
    if console is not None and not isinstance(console, str):
        raise BoardFileError(f"{path}: console = {_toml(console)} is not what it takes: {_takes((str,), 'console')}")
    top = _values(BoardDescription, data, path, tables=_TABLES[:1] + tuple(_TRANSPORT_TABLES) + _TABLES[1:],
                  not_keys=("console_options", "name", "labgrid_power"))
    login = _record(Login, tables["login"], f"{path} [login]")
    # Paths from the file's folder, not from wherever the job runs.
    if top.get("console_log"):
        top["console_log"] = str(folder / top["console_log"])
    if login.password_file:
        login = replace(login, password_file=str(folder / login.password_file))
    try:
        return check(BoardDescription(
            console=console_address(console) if console else None, console_options=console_options,
            login=login,
            install=_record(Install, tables["install"], f"{path} [install]"),
            expects=_record(Expectations, expects, f"{path} [expects]"),
            **top))
    except BoardFileError:
        raise
    except UsageError as error:
        raise BoardFileError(f"{path}: {_in_file_words(str(error))}") from None


