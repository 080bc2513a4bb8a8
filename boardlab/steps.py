"""The tool's steps: how long each may wait, by name and in one place, and
a log line as each public step starts and ends (logger boardlab.steps, at
DEBUG: an entry point shows them with --steps). How long a real board's
prompt may take is the user's (--prompt-timeout, PROMPT by default)."""

import contextlib
import logging
import time
from dataclasses import dataclass
from typing import Iterator

log = logging.getLogger(__name__)

COMMAND = 240.0          # a command the board runs, a case's included
SHORT_COMMAND = 30.0     # a short command on the board: uname, stat, mv, cat, kill
WHOLE_PROGRAM = 60.0     # a command over a whole program on the board: its trial run after an install,
                         # an upload's checksum, the board's module stopped and its report read
PORT_SEARCH = 60.0       # the search of /proc for who holds the module's port
FILE_CHANGE = 15.0       # rm, chmod or mv of the tool's own files on the board (an upload's, a session's)
COMMAND_START = 30.0     # a command's start marker coming back over the console
WRITE = 30.0             # a line taking what is written to it
UPLOAD_STALL = 20.0      # an upload's board side waiting for more
SSH_CHECK = 30.0         # ssh -G reading the user's configuration
SSH_EXIT = 5.0           # an ssh session ending once told to
SSH_SERVER_RETRY = 2.0   # between tries to reach an SSH server that boots
PURGE_ANSWER = 3.0       # an RFC 2217 server acknowledging a purge of what was written
LINE_GONE = 2.0          # a line's reader saying the line went away
PROMPT = 60.0            # a real board's first shell prompt, unless the user says otherwise
SHELL_ANSWER = 3.0       # the shell running a marker's echo once a prompt showed
TOOLS_ANSWER = 15.0      # the shell saying which tools the board has
OUTPUT_DUMP = 60.0       # a command's output coming back as its dump
UPLOAD_READY = 15.0      # the board's reader ready for an upload's lines
# After an interrupt: the first answer may be lost with an interrupted
# reader's input (a line still carrying an upload), then longer waits.
INTERRUPTED_ANSWERS = (1.5, 5.0, 5.0)
QUIET_CONSOLE = 0.3      # a console that said nothing this long has said its piece
NUDGE_EVERY = 2.0        # between the keys pressed at a console that shows no prompt
EMULATOR_EXIT = 20.0     # an emulator told to power off
EMULATOR_TTYS = 30.0     # an emulator saying which pseudo-terminals it made
AFTER_INTERRUPT = 0.2    # for an interrupt to take before the next key
BUSY_LINE_RETRY = 1.0    # between tries at a line its exporter still holds


@dataclass
class Timed:
    """A step's time, once it ended: what its log line says."""

    seconds: float = 0.0


@contextlib.contextmanager
def step(what: str) -> Iterator[Timed]:
    """Logs `what` as it starts, and as it ends with its time, or with the
    error that ended it. Yields the step's Timed, so that a line of the
    caller's says the same time."""
    log.debug(f"{what} ...")
    started = time.monotonic()
    timed = Timed()
    try:
        yield timed
    except BaseException as error:
        log.debug(f"{what}: stopped after {time.monotonic() - started:.1f} s ({type(error).__name__}: {error})")
        raise
    timed.seconds = time.monotonic() - started
    log.debug(f"{what}: done in {timed.seconds:.1f} s")
