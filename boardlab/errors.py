"""The one error the board library raises."""


class BoardError(RuntimeError):
    """The board could not be reached, prepared or driven. The message is
    one line that says which step failed and, where it can, what to do."""
