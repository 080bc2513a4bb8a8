"""What every line of the host is, whatever carries it: its settings, the
Line it is to its reader and writer, what reaching it takes, and the
Transport that an address's scheme names. Each kind is a module of its
own: local.py (a tty device of the host), network.py (a lab's exporter),
ssh.py (a board's shell over SSH). Each hands over bytes in the chunks
they come in, so a reader can time each chunk's arrival.
"""

import os
import select
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Protocol, Tuple

from . import steps
from .errors import BoardError

# The delay each way that timing checks allow a network line on top of a
# local one's: a lab's switched network answers within a few milliseconds,
# a loaded exporter within tens.
NETWORK_DELAY = 0.05


@dataclass(frozen=True)
class LineSettings:
    """A serial line's character framing and speed."""

    baud: int = 115200
    data_bits: int = 8
    parity: str = "none"     # none, odd or even
    stop_bits: int = 1

    def __str__(self) -> str:
        return f"{self.baud} {self.data_bits} {self.parity} {self.stop_bits}"


class LineGone(Exception):
    """The far side went away: the reason, in a few words. `refused`: a
    lab's exporter turned this client away, and the reason says why."""

    def __init__(self, reason: str, refused: bool = False) -> None:
        super().__init__(reason)
        self.refused = refused


class Line(Protocol):
    """What LocalLine and NetworkLine both offer."""

    name: str          # the path or URL, as given
    role: str          # "console", "module line": for messages
    delay: float       # the delay each way that timing checks allow it
    settable: bool     # whether apply() reaches the line

    def read(self) -> Optional[bytes]:
        """The next chunk that comes; None once wake() was called. Raises
        LineGone when the far side goes away."""

    def write(self, data: bytes, timeout: float = steps.WRITE, progress: Optional[Callable[[int], None]] = None) -> None:
        """Writes every byte, telling `progress` how many went; BoardError
        when the line takes none."""

    def apply(self, settings: LineSettings) -> None:
        """Sets the line's speed and framing."""

    def discard_unsent(self) -> None:
        """Drops what was written and has not left yet, where the line can."""

    def wake(self) -> None:
        """Ends a read() that is waiting, from another thread."""

    def close(self) -> None:
        ...


class Waker:
    """What lets a reader blocked on a line's descriptor go: `wait(fd)`
    returns once `fd` can be read, or False once `wake()` was called."""

    def __init__(self) -> None:
        self._read, self._write = os.pipe()

    def wait(self, fd: int) -> bool:
        ready, _, _ = select.select([fd, self._read], [], [])
        return self._read not in ready

    def wake(self) -> None:
        os.write(self._write, b"x")

    def close(self) -> None:
        os.close(self._read)
        os.close(self._write)


def missing_device(path: str) -> BoardError:
    return BoardError(f"no such device on the host: {path}")


def took_no_input(what: str, timeout: float, done: int, total: int) -> BoardError:
    return BoardError(f"the {what} took no input for {timeout:.0f} s ({done} of {total} bytes sent)")


def write_all(fd: int, data: bytes, timeout: float, progress: Optional[Callable[[int], None]], what: str) -> None:
    """Writes every byte to `fd`, telling `progress` how many went; a
    BoardError naming `what` when it takes none for `timeout` seconds."""
    view = memoryview(data)
    done = 0
    while done < len(data):
        _, ready, _ = select.select([], [fd], [], timeout)
        if not ready:
            raise took_no_input(what, timeout, done, len(data))
        try:
            done += os.write(fd, view[done:done + 4096])
        except BlockingIOError:
            continue
        except OSError as error:
            raise BoardError(f"cannot write to the {what}: {error.strerror}") from None
        if progress:
            progress(done)


@dataclass(frozen=True)
class Access:
    """What reaching a line takes besides its address: the password (a
    login prompt's, or an SSH server's), and what its transport takes of
    its own (its Transport's `record`: ssh.SshOptions), if anything."""

    password: Optional[str] = None
    options: Any = None


@dataclass(frozen=True)
class Transport:
    """A kind of line that an address's scheme names (address.py keeps the
    registry): how an address of it is written, what it can serve as, and
    how it is opened."""

    scheme: str
    name: str                       # "SSH", "RFC 2217"
    form: str                       # an address of it, as messages show it
    kind: str                       # what it is, in a few words: "a network line"
    roles: Tuple[str, ...]          # what it can be: "console", "module line"
    open: Callable[[str, LineSettings, str, Access], Line]   # (address, settings, role, access)
    # What it takes of its own, if anything: a record (`record`), which a
    # board's file gives as the table `table`, and the command line as
    # `arguments` ((option, argparse's settings) each), made a record by
    # `from_args` (None when none of them was given). `in_folder` takes
    # the record's relative paths from a board file's folder.
    record: Optional[type] = None
    table: str = ""
    arguments: Tuple[Tuple[str, Dict[str, Any]], ...] = ()
    from_args: Optional[Callable[[Any], Any]] = None
    in_folder: Optional[Callable[[Any, "os.PathLike[str]"], Any]] = None
    # Refuses what opening it would refuse, before any board is touched
    # (raises BoardError).
    check: Optional[Callable[[str, Access], None]] = None
    with_the_board: bool = False    # served by the board itself: gone while it boots

    @property
    def options(self) -> Tuple[str, ...]:
        """The command line's options that only it takes."""
        return tuple(option for option, _ in self.arguments)


