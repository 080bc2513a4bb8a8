"""The errors the board library raises: BoardError, and LineLost for a
line to the board that went away mid-run."""


class BoardError(RuntimeError):
    """The board could not be reached, prepared or driven. The message is
    one line that says which step failed and, where it can, what to do."""


class LineLost(BoardError):
    """A line to the board (its console or its module line) went away while
    in use: the lab lost the board, and nothing can be said of the
    programs."""
