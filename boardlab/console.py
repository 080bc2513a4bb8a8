"""A board's serial console as a stream of bytes, each chunk kept with the
time it reached the host, and optionally written to a transcript as the
conversation goes, both ways.

The host's end is a line (line.py's): a USB-serial adapter wired to the
board's console UART, the pseudo-terminal an emulator made for it, or a
lab's exporter on the network.

Not pexpect: it would do the waiting, but it keeps no arrival time for each
chunk, and the cases time commands by them.
"""

import os
import re
import threading
import time
from typing import Callable, List, Optional, TextIO, Tuple

from . import host, steps
from .address import open_line
from .errors import BoardError, LineLost, LineRefused
from .line import Access, LineGone, LineSettings
from .network import in_use

ESCAPES = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[@-Z\\-_])")


ESCAPED = {10: "\\n", 13: "\\r", 9: "\\t"}
# What a board asks a password with; what follows it on its line is the
# board's echo of what was typed.
SECRET_PROMPT = re.compile(rb"password: ?", re.IGNORECASE)


def one_line(data: bytes, limit: int = 160) -> str:
    """The last part of what a console said, as one printable line."""
    text = ESCAPES.sub(b"", data).decode("utf-8", "replace")
    text = " | ".join(line.strip() for line in re.split(r"[\r\n]+", text) if line.strip())
    if len(text) > limit:
        text = "..." + text[-limit:]
    return repr(text) if text else "nothing"


class Transcript:
    """The console's conversation in a text file, written as it happens:
    one line per line of text, `<` for what the board said and `>` for what
    the host sent, with the seconds since the console was opened. Bytes
    that are not printable ASCII are written as \\xNN."""

    def __init__(self, path: str, append: bool = False) -> None:
        # Its owner's alone, and never written through a link someone left
        # at its name.
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_APPEND if append else os.O_TRUNC)
        try:
            descriptor = os.open(path, flags, 0o600)
        except OSError as error:
            raise BoardError(f"cannot write the console log {path}: {error.strerror}") from None
        os.fchmod(descriptor, 0o600)
        self._file: Optional[TextIO] = open(descriptor, "a" if append else "w", encoding="ascii", buffering=1)
        self._started = time.monotonic()
        self._lock = threading.Lock()
        self._open: Optional[str] = None    # the direction of an unfinished line

    def _write(self, direction: str, data: bytes) -> None:
        with self._lock:
            if self._file is None:
                return
            for piece in re.split(rb"(?<=\n)", data):
                if not piece:
                    continue
                if self._open != direction:
                    if self._open:
                        self._file.write("\n")
                    self._file.write(f"{time.monotonic() - self._started:9.3f} {direction} ")
                self._file.write("".join(chr(b) if 32 <= b < 127 else ESCAPED.get(b, f"\\x{b:02x}")
                                         for b in piece))
                self._open = None if piece.endswith(b"\n") else direction
                if self._open is None:
                    self._file.write("\n")

    def received(self, data: bytes) -> None:
        self._write("<", data)

    def sent(self, data: bytes) -> None:
        self._write(">", data)

    def note(self, text: str) -> None:
        """A line of the tool's own in place of what it sent (a password,
        an upload's payload)."""
        self._write(">", f"[{text}]\n".encode())

    def close(self) -> None:
        with self._lock:
            if self._file is not None:
                if self._open:
                    self._file.write("\n")
                self._file.close()
                self._file = None


class Console:
    """The host's end of a board's console. Every byte that comes is kept
    with the time it came, so that a marker can be found and timed however
    late it is looked for. `log` is a transcript's (path, whether to add
    to what it has)."""

    def __init__(self, address: str, baud: int = 115200, log: Optional[Tuple[str, bool]] = None,
                 access: Access = Access()) -> None:
        self.line = open_line(address, LineSettings(baud), exclusive=True, role="console", access=access)
        self.address = self.line.name   # a device path or a URL
        self.baud = baud
        self.transcript = Transcript(*log) if log else None
        self._data = bytearray()
        self._arrivals: List[Tuple[int, float]] = []   # (end offset of a chunk, when it came)
        # Secrets the board may echo (a password): overwritten in what came
        # as soon as they are whole, so that no log, error line or report
        # has them. The transcript holds back a tail that may begin one,
        # so that it never gets the first part of one split between chunks.
        self._secrets: List[bytes] = []
        self._logged = 0
        self._gone: Optional[LineGone] = None                # why the line went away, once it has
        self._changed = threading.Condition()
        # What the board itself said in some of the console's bytes: the
        # shell that drives the console tells its own lines apart.
        self.board_output: Callable[[bytes], str] = one_line
        self._reader: Optional[threading.Thread] = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def seconds_for(self, count: int) -> float:
        """How long the line takes to carry `count` bytes, ten bits each."""
        return count * 10 / self.baud

    @property
    def delay(self) -> float:
        """The delay each way that timing checks allow this line."""
        return self.line.delay

    def _read(self) -> None:
        while True:
            gone: Optional[LineGone] = None
            try:
                chunk = self.line.read()
            except LineGone as went:
                chunk, gone = b"", went
            if chunk is None:
                return
            with self._changed:
                if chunk:
                    self._data += chunk
                    self._scrub(len(chunk))
                    self._arrivals.append((len(self._data), time.monotonic()))
                    self._log_received(final=False)
                else:
                    self._gone = gone
                self._changed.notify_all()
            if not chunk:
                return

    def redact(self, secret: str) -> None:
        """Keeps `secret`'s bytes out of everything received from now on."""
        with self._changed:
            if secret and secret.encode() not in self._secrets:
                self._secrets.append(secret.encode())
                self._scrub(len(self._data) - self._logged)

    def _scrub(self, added: int) -> None:
        """Overwrites each secret, byte for byte, where it stands after a
        password prompt on its line (a board's echo of it), in the `added`
        bytes that came last and the secret's length before them. Offsets
        stay; a password that is also a word of the board's (root) is left
        alone elsewhere: the prompt and the markers must still be read."""
        for secret in self._secrets:
            start = max(0, len(self._data) - added - len(secret))
            found = self._data.find(secret, start)
            while found != -1:
                line_start = max(self._data.rfind(b"\n", 0, found), self._data.rfind(b"\r", 0, found)) + 1
                if SECRET_PROMPT.search(self._data, line_start, found):
                    self._data[found:found + len(secret)] = b"*" * len(secret)
                found = self._data.find(secret, found + len(secret))

    def _log_received(self, final: bool) -> None:
        if not self.transcript:
            return
        # Held back: a tail that may be the first part of a secret.
        held = 0 if final else max((k for secret in self._secrets for k in range(1, len(secret))
                                    if self._data.endswith(secret[:k])), default=0)
        end = max(self._logged, len(self._data) - held)
        if end > self._logged:
            self.transcript.received(bytes(self._data[self._logged:end]))
            self._logged = end

    def mark(self) -> int:
        """The offset of the next byte to come."""
        with self._changed:
            return len(self._data)

    def since(self, offset: int) -> bytes:
        with self._changed:
            return bytes(self._data[offset:])

    def last_arrival(self) -> float:
        with self._changed:
            return self._arrivals[-1][1] if self._arrivals else 0.0

    def _arrival_of(self, end: int) -> float:
        for chunk_end, at in self._arrivals:
            if chunk_end >= end:
                return at
        return time.monotonic()

    def wait_for(self, pattern: "re.Pattern[bytes]", offset: int,
                 timeout: float) -> Tuple[Optional["re.Match[bytes]"], Optional[float]]:
        """Waits for `pattern` (compiled, bytes) in what came from `offset`
        on. Returns the match (positions count from the first byte that
        came) and when the chunk that completed it came, or (None, None) at
        the timeout."""
        deadline = time.monotonic() + host.bounded(timeout)
        with self._changed:
            while True:
                found = pattern.search(self._data, offset)
                if found:
                    return found, self._arrival_of(found.end())
                if self._gone:
                    raise self._went_away()
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self._changed.wait(left)

    def wait_quiet(self, offset: int, quiet: float, timeout: float) -> bool:
        """Waits until something came after `offset` and then nothing for
        `quiet` seconds, or until `timeout`."""
        deadline = time.monotonic() + host.bounded(timeout)
        with self._changed:
            while True:
                if self._gone:
                    raise self._went_away()
                now = time.monotonic()
                last = self._arrivals[-1][1] if self._arrivals else 0.0
                if len(self._data) > offset and now - last >= quiet:
                    return True
                if now >= deadline:
                    return False
                wait = deadline - now
                if len(self._data) > offset:
                    wait = min(wait, last + quiet - now)
                self._changed.wait(max(wait, 0.005))

    def _went_away(self) -> BoardError:
        if self._gone and self._gone.refused:
            return LineRefused(f"the console {self.address} {self._gone}", busy=in_use(str(self._gone)))
        return LineLost(f"the console {self.address} went away ({self._gone}); "
                        f"it last said {self.board_output(bytes(self._data[-2000:]))}")

    def write(self, data: bytes, timeout: float = steps.WRITE, progress: Optional[Callable[[int], None]] = None,
              logged_as: Optional[str] = None) -> None:
        """Writes every byte, or raises when the line takes none for
        `timeout` seconds. `progress(done)` is told how far it got. The
        transcript shows `logged_as` in place of the bytes when given (a
        password, an upload's payload)."""
        if self.transcript:
            if logged_as is None:
                self.transcript.sent(data)
            else:
                self.transcript.note(logged_as)
        try:
            self.line.write(data, host.bounded(timeout), progress)
        except BoardError:
            # A write that fails on a line gone away (a broken pipe to ssh,
            # a reset connection) says why it went, as a read would.
            with self._changed:
                self._changed.wait_for(lambda: self._gone is not None, timeout=steps.LINE_GONE)
            if self._gone is not None:
                raise self._went_away() from None
            raise

    def discard_unsent(self) -> None:
        """Drops what was written and has not left for the board yet (an
        upload's lines behind which an interrupt would wait)."""
        self.line.discard_unsent()

    def close(self) -> None:
        if self._reader is None:
            return
        self.line.wake()
        self._reader.join()
        self._reader = None
        self.line.close()
        if self.transcript:
            with self._changed:
                self._log_received(final=True)
            self.transcript.close()
