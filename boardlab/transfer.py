"""Files sent to a board over its shell's console: encoded as lines of
text that the board's own tools decode (base64, uudecode, or the shell's
printf), gzip-compressed where the board can expand them, and checked
there (sha256sum, md5sum or POSIX cksum) before they take their name. A
transfer that loses or changes a byte leaves nothing behind.

Only what a plain POSIX shell with busybox or coreutils has is used."""

import base64
import binascii
import gzip
import hashlib
import re
import secrets
import shlex
import time
from dataclasses import dataclass
from typing import List, Optional, Protocol, Set, Tuple

from . import steps
from .console import one_line
from .errors import BoardError
from .shell import PART_LEFT, RESTORE_TERMINAL, SAVED_TERMINAL, Mark, Shell, marker

# Seconds without a byte after which the board's side of an upload ends by
# itself (at most 25: a terminal's read timer counts tenths in one byte).
# Longer than the host's own wait for a stalled line, which ends it first.
READER_GIVES_UP = 25
# The board's terminal while it reads an upload: no echo of the payload, and
# a read that returns nothing once READER_GIVES_UP seconds pass without a byte.
READING_TERMINAL = f"stty -echo -icanon min 0 time {READER_GIVES_UP * 10}"


class UploadProgress(Protocol):
    """Told how much of a file went: `done` of `total` bytes sent, or (with
    `board_side`) read by the board, as far as the line's speed tells."""

    def __call__(self, done: int, total: int, board_side: bool = False) -> None:
        ...


@dataclass(frozen=True)
class Decoder:
    """A way to turn lines of text on the console back into bytes."""

    name: str
    needs: str                 # the tool it takes ("" for the shell's own printf)
    line_bytes: int            # bytes of data a line carries

    def available(self, tools: Set[str]) -> bool:
        return not self.needs or self.needs in tools

    def encode(self, data: bytes) -> List[bytes]:
        chunks = [data[i:i + self.line_bytes] for i in range(0, len(data), self.line_bytes)]
        if self.name == "base64":
            return [base64.b64encode(c) + b"\n" for c in chunks]
        if self.name == "uudecode":
            return ([b"begin 644 jixin\n"] + [binascii.b2a_uu(c, backtick=True) for c in chunks]
                    + [b"`\n", b"end\n"])
        return ["".join(f"\\{b:03o}" for b in c).encode() + b"\n" for c in chunks]

    def command(self) -> str:
        """The board's command that turns the lines on its input into bytes
        on its output."""
        if self.name == "base64":
            return "base64 -d"
        if self.name == "uudecode":
            return "uudecode -o /dev/stdout"
        # Every byte is an octal escape, so the line is a format with no
        # conversions in it.
        return "while IFS= read -r l; do printf \"$l\"; done"


# In order of preference: the least text per byte first.
DECODERS = (Decoder("base64", "base64", 57), Decoder("uudecode", "uudecode", 45), Decoder("printf", "", 96))


def posix_cksum(data: bytes) -> List[str]:
    """What POSIX cksum prints for `data`: the CRC and the length."""
    crc = 0
    for byte in data:
        crc = (crc << 8) ^ _CRC_TABLE[((crc >> 24) ^ byte) & 0xFF]
        crc &= 0xFFFFFFFF
    length = len(data)
    while length:
        crc = ((crc << 8) ^ _CRC_TABLE[((crc >> 24) ^ length) & 0xFF]) & 0xFFFFFFFF
        length >>= 8
    return [str(~crc & 0xFFFFFFFF), str(len(data))]


def _crc_table() -> List[int]:
    table = []
    for i in range(256):
        crc = i << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
        table.append(crc & 0xFFFFFFFF)
    return table


_CRC_TABLE = _crc_table()


@dataclass(frozen=True)
class Checksum:
    name: str
    fields: int    # how many words of its output are the sum

    def of(self, data: bytes) -> List[str]:
        if self.name == "cksum":
            return posix_cksum(data)
        return [hashlib.new(self.name[:-3], data).hexdigest()]


CHECKSUMS = (Checksum("sha256sum", 1), Checksum("md5sum", 1), Checksum("cksum", 2))


def _wait_read(shell: Shell, pattern: "re.Pattern[bytes]", offset: int, started: float, sent: int, size: int,
               timeout: float, progress: Optional[UploadProgress]) -> Optional["re.Match[bytes]"]:
    """Waits for the board to say it has read an upload: when the line
    took it much faster than the board reads it (a network line), the
    board's side is shown by the line's speed until the board's word."""
    reading = progress is not None and shell.console.seconds_for(sent) - (time.monotonic() - started) > 1.0
    deadline = time.monotonic() + timeout
    while True:
        step = min(0.25, deadline - time.monotonic()) if reading else deadline - time.monotonic()
        found, _ = shell.console.wait_for(pattern, offset, max(step, 0.0))
        if found or time.monotonic() >= deadline:
            if found and reading and progress:
                progress(size, size, board_side=True)
            return found
        if progress:
            read = min(int((time.monotonic() - started) / shell.console.seconds_for(sent) * size), size - 1)
            progress(read, size, board_side=True)

def upload(shell: Shell, data: bytes, path: str, mode: str = "755", progress: Optional[UploadProgress] = None,
           stall_timeout: float = steps.UPLOAD_STALL) -> Tuple[str, str, bool]:
    """Puts `data` into the file `path` on the board through the
    console, checks it there, and only then gives it its name and mode.
    A transfer that loses or changes a byte raises and leaves nothing at
    `path`. `progress(sent, total)` counts bytes of `data`. Returns the
    decoder and the checksum tool used, and whether it went compressed."""
    tools = shell.tools()
    decoder = next(d for d in DECODERS if d.available(tools))
    checker = next((c for c in CHECKSUMS if c.name in tools), None)
    if checker is None:
        raise BoardError(f"the board on {shell.console.address} has no sha256sum, md5sum or cksum "
                         "to check a file sent to it")
    directory = path.rsplit("/", 1)[0] or "/"
    part = f"{path}.part"
    # Every name typed into the board's shell, quoted: a folder may hold a
    # space, and nothing in it is run.
    quoted_part, quoted_path = shlex.quote(part), shlex.quote(path)
    # Programs halve under gzip, and so does the time on the line.
    compressed = "gunzip" in tools
    decode = decoder.command() + (" | gunzip -c" if compressed else "")
    lines = decoder.encode(gzip.compress(data, 9, mtime=0) if compressed else data)
    ident = secrets.token_hex(4)
    ready_spelled, ready = marker(Mark.READY, ident)
    done_spelled, done = marker(Mark.DONE, ident)
    # No echo of the payload; and the board's reader ends by itself once
    # no byte came for READER_GIVES_UP seconds (the sender gone: a run
    # killed, a line cut), so that no shell is left that only bytes free.
    # The terminal's settings are kept in the shell until they are put
    # back, for a run that attaches after a cut one.
    quiet = f"{SAVED_TERMINAL}=$(stty -g) && {READING_TERMINAL} && " if "stty" in tools else ""
    restore = f"; {RESTORE_TERMINAL}" if quiet else ""
    # The part's name stays in the shell until the next upload: a session
    # that attaches after a cut one removes what it names.
    offset = shell.send_line((f"{PART_LEFT}={quoted_part} && mkdir -p {shlex.quote(directory)} && "
                              f"rm -f {quoted_part} && {quiet}"
                              f"echo {ready_spelled} && head -n {len(lines)} | {decode} >{quoted_part}; "
                              f"echo {done_spelled} $?{restore}\n").encode())
    payload = b"".join(lines)
    total = len(payload)

    def sent(count: int) -> None:
        if progress:
            progress(len(data) * count // total, len(data))
    try:
        found, _ = shell.console.wait_for(re.compile(re.escape(ready)), offset, steps.UPLOAD_READY)
        if not found:
            shell.recover()
            raise BoardError(f"cannot write {part} on the board; the console said "
                             f"{one_line(shell.console.since(offset))}")
        started = time.monotonic()
        shell.console.write(payload, timeout=stall_timeout,
                           logged_as=f"{len(lines)} lines of {decoder.name} for {path}", progress=sent)
        # A network line takes the whole payload at once and the board
        # reads it at the console's speed: wait for that as well, and
        # show it.
        found = _wait_read(shell, re.compile(re.escape(done) + rb" (\d+)[\r\n]"), offset, started, total,
                           len(data), stall_timeout + shell.console.seconds_for(total), progress)
    except KeyboardInterrupt:
        # The board's head may be reading: anything said now would be
        # taken as the upload's lines. End it, and leave no part behind.
        try:
            _abandon_upload(shell, part, bool(quiet))
        except BoardError:
            pass
        raise
    if not found:
        _abandon_upload(shell, part, bool(quiet))
        raise BoardError(f"the upload to {path} stalled: the board took fewer lines than were sent "
                         f"(bytes lost on {shell.console.address}); nothing was installed")
    if found.group(1) != b"0":
        shell.run(f"rm -f {quoted_part}", timeout=steps.FILE_CHANGE)
        raise BoardError(f"the board's {decoder.name} refused the upload to {path} (exit status "
                         f"{found.group(1).decode()}: bytes changed on {shell.console.address}?); "
                         "nothing was installed")
    theirs = shell.run(f"{checker.name} {quoted_part}", timeout=steps.WHOLE_PROGRAM).out.decode().split()[:checker.fields]
    ours = checker.of(data)
    if theirs != ours:
        shell.run(f"rm -f {quoted_part}", timeout=steps.FILE_CHANGE)
        raise BoardError(f"upload checksum mismatch for {path}: the board's {checker.name} says "
                         f"{' '.join(theirs) or 'nothing'}, sent {' '.join(ours)} (bytes lost or changed "
                         f"on {shell.console.address}); nothing was installed")
    result = shell.run(f"chmod {mode} {quoted_part} && mv -f {quoted_part} {quoted_path}", timeout=steps.FILE_CHANGE)
    if result.status != 0:
        raise BoardError(f"cannot install {path} on the board: {result.err.decode().strip()}")
    return decoder.name, checker.name, compressed


def _abandon_upload(shell: Shell, part: str, quiet: bool) -> None:
    """Ends an upload the board is still reading and removes its part, in
    one line of the shell's own (the interrupt skipped the terminal's
    restore)."""
    # The lines still on their way would hold the interrupt back.
    shell.console.discard_unsent()
    shell.recover()
    shell.run_here(f"{RESTORE_TERMINAL + '; ' if quiet else ''}rm -f {shlex.quote(part)}", timeout=steps.FILE_CHANGE)
