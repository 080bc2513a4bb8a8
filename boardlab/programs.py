"""What the board tool knows of the programs it drives: their names, the
codes their command line takes and the line settings those give, and the
lines and exit statuses it recognises. The one place that knows them;
tests/board/programs_test.py checks it against the C++ itself.
"""

import re
from typing import Dict

from .line import LineSettings

PROGRAMS = ("jixin_reboot", "jixin_watch")

# What the port's settings become for each code a program takes; a code
# missing here is refused, and that part of the line stays as it was.
RATES = (115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300)
DATA_BITS = (5, 6, 7, 8)
PARITY: Dict[int, str] = {0: "none", 1: "odd", 2: "even", 3: "none", 4: "none"}
STOP_BITS: Dict[int, int] = {0: 1, 2: 2}

# The exit status of a program given the wrong number of arguments, with
# its usage line: a program that answers so runs on the board.
USAGE_STATUS = 255
# The throw-away step that starts each exchange: a call's budget, all it
# takes on a quiet line; and the seconds after which it starts no further
# call, on a line that never falls quiet (a module that talks on its own).
THROW_AWAY_BUDGET = 3.0
THROW_AWAY_BOUND = 3.0
# Its latest end: the call under way at the bound runs out its budget.
THROW_AWAY_LATEST = THROW_AWAY_BOUND + THROW_AWAY_BUDGET

# The drain wait's bound: this many polls, about a millisecond each,
# divided by the line's rate.
DRAIN_POLL_BUDGET = 1152000

# The programs' lines, as they print them.
REBOOT_FRAME = bytes([0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA])
USAGE_LINE = "Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]\n"
SEND_FAILED_LINE = "Uart send failed! return -1.\n"
CHECKING_LINE = "jixin checking ...\n"
FINISH_LINE = "jixin checking finish \n"
OUTTIME_LINE = "jixin checking outtime \n"
# When they cannot open the port.
OPEN_FAILED = re.compile(r"Korbisk error,open uart\[(.*)\] failed!")


def open_failed_line(port: str) -> str:
    return f"Korbisk error,open uart[{port}] failed!\n"


def success_line(count: int) -> str:
    return f"jixin reboot success {count}.\n"


def dump_line(caught: bytes) -> str:
    """The watch's line for the bytes it caught."""
    return "cmd Buffers: [ " + "".join(f"0x{byte:02x} " for byte in caught) + "]\n"


def drain_polls(baud: int) -> int:
    """The drain wait's bound, in polls, at a rate the programs take."""
    return DRAIN_POLL_BUDGET // baud


def settings_for(baud: int, data_bits: int, parity: int, stop_bits: int,
                 before: LineSettings = LineSettings()) -> LineSettings:
    """The line settings a program leaves from its codes; a code it
    refuses leaves that part of `before` as it was."""
    return LineSettings(baud if baud in RATES else before.baud,
                        data_bits if data_bits in DATA_BITS else before.data_bits,
                        PARITY.get(parity, before.parity),
                        STOP_BITS.get(stop_bits, before.stop_bits))


def _atoi(word: str) -> int:
    """The number at the start of `word`, as the programs read it (0 when
    there is none)."""
    match = re.match(r"\s*([+-]?\d+)", word)
    return int(match.group(1)) if match else 0


# A word of the command: the shell ends it at a blank or an operator, so
# that "jixin_reboot DEV 9600 8 0 ; stty ..." is four arguments (the usage
# line), not five; after the fifth comes the command's end, an operator
# or a redirection, never a sixth.
_WORD = r"[^\s;&|()<>]+"
_COMMAND = re.compile(r"(?:%s)\s+%s\s+(%s)\s+(%s)\s+(%s)\s+(%s)(?=\s*(?:$|[;&|)<>]|\d+[<>]))"
                      % ("|".join(PROGRAMS), _WORD, _WORD, _WORD, _WORD, _WORD))


def settings_of_command(command: str) -> LineSettings:
    """The line settings that a jixin_reboot or jixin_watch command line
    sets, for the module to follow; the defaults for any other command."""
    found = _COMMAND.search(command)
    if not found:
        return LineSettings()
    baud, data_bits, parity, stop_bits = (_atoi(code) for code in found.groups())
    return settings_for(baud, data_bits, parity, stop_bits)


def on_path_command() -> str:
    """A shell command that succeeds when every program is on the PATH."""
    return " && ".join(f"command -v {program}" for program in PROGRAMS)
