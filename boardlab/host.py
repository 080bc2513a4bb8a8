"""This host's own resources as the board tool uses them: the programs a
run starts, which never outlive it; its scratch folders; the signals that
stop it; a lock file that processes of the tool take turns on.

A run owns what it starts. Leaving it normally, by an exception or by a
stop signal (SIGINT, SIGTERM, SIGHUP: each raised as Stopped, so that every
`with` and `finally` on the way out runs) releases each thing in turn. What
no code can do after SIGKILL is done by the kernel and the next run: each
child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG,
set by util-linux's setpriv before the program starts, so no Python runs in
the forked child), and the next run removes the folders of runs that are
gone."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Sequence, Union

SETPRIV = shutil.which("setpriv") or "/usr/bin/setpriv"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long a stopped run may take to leave the board and end: a CI's
# runner waits a few seconds before it kills, a person expects it at once.
# What is left undone then (a file on the board, a prompt not seen) the
# next run's attach tidies.
LEAVING_BUDGET = 0.6
_leave_by: Optional[float] = None    # time.monotonic() by which a stopped run must have left


def bounded(seconds: float) -> float:
    """`seconds`, or less once a stop came: what is left of the time a
    stopped run has to leave. Every wait of the tool's goes through it."""
    if _leave_by is None:
        return seconds
    return max(0.0, min(seconds, _leave_by - time.monotonic()))


def stopping() -> bool:
    """Whether a stop signal came, and the run is leaving."""
    return _leave_by is not None


def start(command: Sequence[Union[str, "os.PathLike[str]"]], **popen: Any) -> "subprocess.Popen[Any]":
    """Starts a program that belongs to this run: in a session of its own
    (a terminal's Ctrl-C reaches the tool, which stops it in its turn) and
    killed by the kernel when the calling thread ends, the tool killed
    with it. Call it from the thread that outlives the program (the main
    one). FileNotFoundError when the program is not there, as Popen says."""
    program = str(command[0])
    if shutil.which(program) is None:
        raise FileNotFoundError(2, "No such file or directory", program)
    return subprocess.Popen([SETPRIV, "--pdeathsig", "KILL", "--", *command], start_new_session=True, **popen)


def stop(process: "subprocess.Popen[bytes] | subprocess.Popen[str]", grace: float, group: bool = False) -> None:
    """Asks `process` to end (SIGTERM, to its whole session with `group`)
    and kills it when it has not within `grace` seconds."""
    if process.poll() is None:
        try:
            if group:
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.terminate()
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=bounded(grace))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def scratch_dir(prefix: str) -> "tempfile.TemporaryDirectory[str]":
    """A folder of this run's (removed on leaving it), named with the
    run's pid; the folders of runs that are gone (killed, so they could
    not remove theirs) are removed first."""
    root = Path(tempfile.gettempdir())
    for old in root.glob(f"{prefix}[0-9]*-*"):
        pid = old.name[len(prefix):].split("-", 1)[0]
        if pid.isdigit() and not Path(f"/proc/{pid}").exists() and _mine(old):
            shutil.rmtree(old, ignore_errors=True)
    return tempfile.TemporaryDirectory(prefix=f"{prefix}{os.getpid()}-")


def _mine(path: Path) -> bool:
    try:
        return path.stat().st_uid == os.getuid()
    except OSError:
        return False


class Stopped(KeyboardInterrupt):
    """A stop signal: Ctrl-C, or SIGTERM or SIGHUP from a CI or a closed
    terminal. A KeyboardInterrupt, so that what handles Ctrl-C handles all
    three."""


class StopSignals:
    """SIGINT, SIGTERM and SIGHUP raise Stopped in the main thread, once:
    later ones, while the run leaves the board as it found it, are let
    pass (a CI's SIGKILL after its grace period still ends it)."""

    def __init__(self) -> None:
        self.first: Optional[int] = None

    def install(self) -> "StopSignals":
        for stop_signal in STOP_SIGNALS:
            signal.signal(stop_signal, self._handle)
        return self

    def _handle(self, signum: int, frame: object) -> None:
        global _leave_by
        if self.first is None:
            self.first = signum
            _leave_by = time.monotonic() + LEAVING_BUDGET
            raise Stopped(signal.Signals(signum).name)

    @property
    def status(self) -> Optional[int]:
        """128 + the first stop signal's number, once one came."""
        return None if self.first is None else 128 + self.first

    def name(self) -> str:
        """The stop as a person says it: Ctrl-C, SIGTERM, SIGHUP."""
        if self.first is None or self.first == signal.SIGINT:
            return "Ctrl-C"
        return signal.Signals(self.first).name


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
