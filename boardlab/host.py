"""This host's own resources as the board tool uses them: a program it
started, stopped; a lock file that processes of the tool take turns on."""

import contextlib
import fcntl
import os
import signal
import subprocess
from pathlib import Path
from typing import Callable, Iterator, Optional, Union


def stop(process: "subprocess.Popen[bytes] | subprocess.Popen[str]", grace: float, group: bool = False) -> None:
    """Asks `process` to end (SIGTERM, to its whole session with `group`)
    and kills it when it has not within `grace` seconds."""
    if process.poll() is None:
        if group:
            os.killpg(process.pid, signal.SIGTERM)
        else:
            process.terminate()
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextlib.contextmanager
def exclusive(path: Union[str, Path], waiting: Optional[Callable[[], None]] = None) -> Iterator[None]:
    """Holds the lock file `path`, one process at a time; `waiting()` is
    told when another holds it and this one waits its turn."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if waiting:
                waiting()
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
