"""What the entry points show of a board on the host's terminal: the line
that says what the board is, and an upload's progress."""

import logging
import sys
import time
from typing import Dict, TextIO

from .board import Board

# The library's own lines (boardlab.*): what it does that takes a while,
# and what the user should know.
LOG = logging.getLogger("boardlab")


class _Terminal(logging.Handler):
    """Each line as "board: ...": news on standard output, warnings on
    standard error, to whichever streams are current."""

    def emit(self, record: logging.LogRecord) -> None:
        stream = sys.stdout if record.levelno < logging.WARNING else sys.stderr
        stream.write(f"board: {record.getMessage()}\n")
        stream.flush()


# What a board prints reaches the user's terminal: its control characters
# (an escape sequence that sets a window's title or clears the screen, a
# carriage return that writes over a line) shown, not obeyed. Line ends
# and tabs stay.
_CONTROLS = {code: f"\\x{code:02x}" for code in [*range(0, 9), *range(11, 32), *range(127, 160)]}


def visible(text: str) -> str:
    """`text` with every control character but line end and tab written
    as \\xNN."""
    return text.translate(_CONTROLS)


def say_on_terminal(steps: bool = False) -> None:
    """The library's lines go to the terminal: an entry point's choice;
    with `steps`, each step's start and end too."""
    if not any(isinstance(handler, _Terminal) for handler in LOG.handlers):
        LOG.addHandler(_Terminal())
        LOG.setLevel(logging.INFO)
        LOG.propagate = False
    if steps:
        logging.getLogger("boardlab.steps").setLevel(logging.DEBUG)


def describe(board: Board) -> str:
    """One line on what the board is and how it was reached: only what was
    given or measured."""
    parts = [f"port {board.facts.port}"]
    if board.facts.driver:
        parts.append(f"driver {board.facts.driver}")
    if board.facts.line_status:
        parts.append(f"transmitter-status query {board.facts.line_status}")
    if board.boot_seconds is not None:
        parts.insert(0, f"booted in {board.boot_seconds:.1f} s")
    if board.facts.loopback:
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
