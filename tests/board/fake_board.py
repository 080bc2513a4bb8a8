"""Attaching the board tool's shell to a console in the tests: a board
played on the host (boardlab.hostboard), or any address; and stand-ins
for the programs on such a board."""

import contextlib

from boardlab.console import Console
from boardlab.hostboard import FakeBoard
from boardlab.programs import USAGE_LINE, USAGE_STATUS
from boardlab.shell import Shell


@contextlib.contextmanager
def attached(board, prompt_timeout=10, user="root", password=None, **console_options):
    """The shell at its prompt on a console: a FakeBoard's, or an address
    (one served over the network, an ssh:// one). The console (the shell's
    `console`) closes on leaving."""
    console = Console(board.console_path if isinstance(board, FakeBoard) else board, **console_options)
    try:
        shell = Shell(console, user=user, password=password, prompt_timeout=prompt_timeout)
        shell.attach()
        yield shell
    finally:
        console.close()


def stand_in(before: str = "") -> str:
    """A shell script standing in for jixin_reboot or jixin_watch: the
    shell lines `before`, then the programs' usage line and status."""
    return f"#!/bin/sh\n{before}printf '{USAGE_LINE.strip()}\\n'\nexit {USAGE_STATUS}\n"
