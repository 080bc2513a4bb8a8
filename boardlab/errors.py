"""The errors the board library raises: BoardError; LineLost for a line to
the board that went away mid-run; LineRefused for one a lab's exporter
would not give; LabUnavailable for a board a lab cannot give now;
UsageError for a wrong command line."""


class BoardError(RuntimeError):
    """The board could not be reached, prepared or driven. The message is
    one line that says which step failed and, where it can, what to do."""


class LineLost(BoardError):
    """A line to the board (its console or its module line) went away while
    in use: the lab lost the board, and nothing can be said of the
    programs. `during` names the step it was lost in, where the board had
    been reached (its install, say)."""

    def __init__(self, message: str, during: str = "") -> None:
        super().__init__(message)
        self.during = during


class LineRefused(BoardError):
    """A lab's exporter turned the line down (another client holds it, or
    its device cannot be opened): the lab's state, not the board's. `busy`:
    another client holds it, which may let go of it soon."""

    def __init__(self, message: str, busy: bool = False) -> None:
        super().__init__(message)
        self.busy = busy


class LabUnavailable(BoardError):
    """The lab cannot give the board now (its coordinator unreachable, a
    place not there or not held, a resource gone): the lab's failure, said
    before any board is reached. `board`: the board's name in reports,
    where the lab's file gives it."""

    def __init__(self, message: str, board: str = "") -> None:
        super().__init__(message)
        self.board = board


class UsageError(Exception):
    """The command line is wrong: one line that says what to give instead.
    Said before any board is touched."""


class BoardFileError(UsageError):
    """A board's file is wrong: one line that names the file and the key,
    said without the command line's usage."""


class BootStalled(BoardError):
    """An emulated board's emulator runs but the board did not come up: it
    may on a second boot."""

    def __init__(self, message: str, machine: str) -> None:
        super().__init__(message)
        self.machine = machine
