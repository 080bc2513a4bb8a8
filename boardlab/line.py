"""Serial lines of the host: a tty device opened by its path, or a lab's
network line opened by its URL.

  /dev/ttyUSB0              a local line: raw mode, exclusive (TIOCEXCL)
  rfc2217://HOST:PORT       a line an exporter serves as telnet with serial-port
                            control (ser2net's telnet(rfc2217)): speed, data
                            bits, parity and stop bits are set through it
  socket://HOST:PORT        a line served as raw TCP: its settings are the lab's

Network lines go through pyserial (Debian's python3-serial); its URL options
(?ign_set_control, ?logging=debug, ...) pass through as written. Local lines
stay on the system calls themselves: they need nothing installed, and
TIOCEXCL keeps a second program off a console. Both hand over bytes in the
chunks they come in, so a reader can time each chunk's arrival.
"""

import contextlib
import fcntl
import os
import re
import select
import socket
import sys
import termios
import threading
import time
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Optional, Protocol, Tuple

from . import host, steps
from .errors import BoardError, LineRefused

BAUD_RATES = {rate: getattr(termios, f"B{rate}") for rate in
              (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1500000)
              if hasattr(termios, f"B{rate}")}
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


class LocalLine:
    """A tty device of the host, in raw mode: every byte passes unchanged,
    nothing is echoed, no flow control."""

    delay = 0.0
    settable = True

    def __init__(self, path: str, settings: LineSettings = LineSettings(), exclusive: bool = False,
                 role: str = "line") -> None:
        self.name = path
        self.role = role
        if settings.baud not in BAUD_RATES:
            raise BoardError(f"{path}: no baud rate {settings.baud} (choose one of "
                             f"{', '.join(map(str, BAUD_RATES))})")
        try:
            self._fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            raise missing_device(path) from None
        except PermissionError:
            raise BoardError(f"cannot open {path}: permission denied (is your user in the dialout group?)") from None
        except OSError as error:
            raise BoardError(f"cannot open {path}: {error.strerror}") from None
        try:
            if exclusive:
                fcntl.ioctl(self._fd, termios.TIOCEXCL)   # no second program on the same console
            self.apply(settings)
        except (OSError, termios.error):
            os.close(self._fd)
            raise BoardError(f"{path} is not a serial device") from None
        self._waker = Waker()
        self._closed = False

    def apply(self, settings: LineSettings) -> None:
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(self._fd)
        iflag = 0
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB | termios.CRTSCTS)
        cflag |= {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}[settings.data_bits]
        cflag |= termios.CREAD | termios.CLOCAL
        cflag |= {"none": 0, "odd": termios.PARENB | termios.PARODD, "even": termios.PARENB}[settings.parity]
        cflag |= termios.CSTOPB if settings.stop_bits == 2 else 0
        cc[termios.VMIN], cc[termios.VTIME] = 1, 0
        speed = BAUD_RATES[settings.baud]
        termios.tcsetattr(self._fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, speed, speed, cc])

    def read(self) -> Optional[bytes]:
        while True:
            if not self._waker.wait(self._fd):
                return None
            try:
                chunk = os.read(self._fd, 65536)
            except BlockingIOError:
                continue
            except OSError as error:   # EIO: the far side of a pseudo-terminal closed
                raise LineGone(error.strerror) from None
            if not chunk:
                raise LineGone("end of file")
            return chunk

    def write(self, data: bytes, timeout: float = steps.WRITE, progress: Optional[Callable[[int], None]] = None) -> None:
        write_all(self._fd, data, timeout, progress, f"{self.role} {self.name}")

    def discard_unsent(self) -> None:
        termios.tcflush(self._fd, termios.TCOFLUSH)

    def wake(self) -> None:
        self._waker.wake()

    def close(self) -> None:
        if self._closed:
            return
        os.close(self._fd)
        self._waker.close()
        self._closed = True


def _quiet_rfc2217_reader(args: "threading.ExceptHookArgs") -> None:
    """pyserial's RFC 2217 reader thread dies with a traceback when the
    server hangs up during the negotiation; opening the line says why in
    one line already."""
    if args.thread is not None and args.thread.name.startswith("pySerial RFC 2217 reader thread") \
            and issubclass(args.exc_type, OSError):
        return
    _OTHER_THREADS_HOOK(args)


_OTHER_THREADS_HOOK = threading.excepthook
# ser2net's words to a client it turns away, and what they mean for the
# line: another client holds it, or the exporter cannot open the device.
IN_USE = b"Port already in use"
IN_USE_MEANING = "is in use by another client"
REFUSALS = ((IN_USE, IN_USE_MEANING + " (the exporter said '{}'): wait until it is free"),
            (b"Device open failure", "has no device behind it (the exporter said '{}'): is the board's serial "
                                     "adapter plugged in, and is it the device the exporter is set up with?"))


def in_use(reason: str) -> bool:
    """Whether an exporter's refusal says another client holds the line."""
    return reason.startswith(IN_USE_MEANING)


def refusal(greeting: bytes) -> Optional[str]:
    """What an exporter's first words, if whole, say about the line."""
    for words, meaning in REFUSALS:
        at = greeting.find(words)
        if at >= 0 and re.search(rb"[\r\n]", greeting[at:]):
            return meaning.format(re.split(rb"[\r\n]", greeting[at:])[0].decode("ascii", "replace"))
    return None


def _pyserial(url: str) -> Any:
    # pyserial 3.5 calls threading's old setDaemon() and setName().
    warnings.filterwarnings("ignore", category=DeprecationWarning, module="serial")
    threading.excepthook = _quiet_rfc2217_reader
    try:
        import serial  # Debian's python3-serial; only network lines need it
    except ImportError:
        raise BoardError(f"{url} needs pyserial, which this Python ({sys.executable}) does not have: "
                         "run scripts/setup (it installs Debian's python3-serial)") from None
    return serial


def _why(error: Exception) -> str:
    """pyserial's message, shortened to what a lab user acts on."""
    text = str(error)
    if "Remote does not seem to support RFC2217" in text or "timeout while waiting for option" in text:
        return ("no RFC 2217 answer within 3 s (is the port ser2net's telnet(rfc2217)? add ?ign_set_control "
                "when it serves a pseudo-terminal)")
    if "Remote does not accept parameter change" in text:
        return f"the server did not acknowledge the {text.rsplit(':', 1)[-1].strip()} (RFC 2217)"
    if "reader thread died" in text or text == "connection failed":
        # pyserial's RFC 2217 reader saw the connection end.
        return "the exporter closed the connection"
    text = text.split(": ", 1)[-1] if text.startswith("Could not open port") else text
    return text.split("] ", 1)[-1] if text.startswith("[Errno") else text


class NetworkLine:
    """A serial line that a lab's exporter serves on the network."""

    delay = NETWORK_DELAY

    def __init__(self, url: str, settings: LineSettings = LineSettings(), role: str = "line", *,
                 settable: bool) -> None:
        """`settable`: the line carries its settings (RFC 2217), not bytes
        alone (raw TCP, whose settings the lab fixed)."""
        self.name = url
        self.role = role
        serial = _pyserial(url)
        self._errors = (serial.SerialException, OSError, ValueError)
        self._timed_out = serial.SerialTimeoutException
        self.settable = settable
        self._closing = threading.Event()
        self._first = bytearray()      # the line's first bytes: an exporter's refusal, perhaps
        try:
            self._port = serial.serial_for_url(url, do_not_open=True, timeout=0.05)
            self._set(settings)
            self._port.open()
        except self._errors as error:
            self.close()
            refused = self._asked_again(1.0)
            if refused:
                raise LineRefused(f"the {role} {url} {refused}", busy=in_use(refused)) from None
            raise BoardError(f"cannot reach the {role} {url}: {_why(error)}") from None
        # A loaded exporter may take a while to turn a client away: a raw
        # line is looked at for 2 s, once a run.
        refused = None if self.settable else self._first_words(2.0)
        if refused:
            self.close()
            raise LineRefused(f"the {role} {url} {refused}", busy=in_use(refused))

    def _first_words(self, seconds: float) -> Optional[str]:
        """Raw TCP: an exporter's refusal comes as the line's first bytes,
        looked at here and left for the reader."""
        connection = getattr(self._port, "_socket", None)
        deadline = time.monotonic() + seconds
        while connection is not None and select.select([connection], [], [], max(deadline - time.monotonic(), 0))[0]:
            first = connection.recv(256, socket.MSG_PEEK)
            if not first:
                return self._asked_again(1.0)   # closed without a word
            refused = refusal(first)
            if refused or not any(words.startswith(first[:len(words)]) for words, _ in REFUSALS):
                return refused
            time.sleep(0.01)
        return None

    def _asked_again(self, seconds: float) -> Optional[str]:
        """What the exporter, asked once more, says about the line when it
        turns a client away."""
        host, _, port = self.name.split("://", 1)[1].partition("?")[0].rpartition(":")
        greeting = b""
        try:
            with socket.create_connection((host, int(port)), timeout=seconds) as probe:
                deadline = time.monotonic() + seconds
                while refusal(greeting) is None and time.monotonic() < deadline:
                    probe.settimeout(max(deadline - time.monotonic(), 0.01))
                    chunk = probe.recv(256)
                    if not chunk:
                        break
                    greeting += chunk
        except (OSError, ValueError):
            pass
        return refusal(greeting)

    def _set(self, settings: LineSettings) -> None:
        if self.settable:
            self._port.apply_settings({"baudrate": settings.baud, "bytesize": settings.data_bits,
                                       "parity": settings.parity[0].upper(), "stopbits": settings.stop_bits})

    def apply(self, settings: LineSettings) -> None:
        try:
            self._set(settings)
        except self._errors as error:
            raise BoardError(f"the {self.role} {self.name} refused {settings}: {_why(error)}") from None

    def read(self) -> Optional[bytes]:
        while not self._closing.is_set():
            try:
                chunk = self._port.read(max(self._port.in_waiting, 1))
            except self._errors as error:
                if self._closing.is_set():
                    return None
                # A refusal slower than the look at the line's start, or
                # one without words.
                refused = refusal(bytes(self._first)) or (None if self._first else self._asked_again(1.0))
                if refused:
                    raise LineGone(refused, refused=True) from None
                raise LineGone(f"connection lost: {_why(error)}") from None
            if chunk:
                if len(self._first) < 256:
                    self._first += chunk[:256 - len(self._first)]
                return chunk
        return None

    def write(self, data: bytes, timeout: float = steps.WRITE, progress: Optional[Callable[[int], None]] = None) -> None:
        # pyserial writes, since RFC 2217 escapes its command byte in the
        # data. Raw TCP waits for a peer that takes nothing as long as
        # write_timeout says; RFC 2217's socket gives up after its own 5 s
        # (and setting its write_timeout would negotiate the line anew).
        if not self.settable and self._port.write_timeout != timeout:
            self._port.write_timeout = timeout
        done = 0
        while done < len(data):
            try:
                self._port.write(data[done:done + 4096])
            except self._timed_out:
                raise took_no_input(f"{self.role} {self.name}", timeout, done, len(data)) from None
            except self._errors as error:
                raise BoardError(f"cannot write to the {self.role} {self.name}: {_why(error)}") from None
            done = min(done + 4096, len(data))
            if progress:
                progress(done)

    def discard_unsent(self) -> None:
        # RFC 2217's purge reaches the exporter's buffer; raw TCP has none.
        if self.settable:
            with contextlib.suppress(*self._errors):
                self._port.reset_output_buffer()

    def wake(self) -> None:
        self._closing.set()

    def close(self) -> None:
        self._closing.set()
        # pyserial 3.5 leaves its socket open when the peer has gone.
        port = getattr(self, "_port", None)
        if port is None:
            return
        connection = getattr(port, "_socket", None)
        reader = getattr(port, "_thread", None)
        if host.stopping() and connection is not None and reader is not None:
            # pyserial's RFC 2217 close waits 0.3 s more for a quick
            # reconnect, which a run that is leaving will not make.
            port.is_open = False
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
            connection.close()
            reader.join(host.bounded(1.0))
            port._thread = port._socket = None    # or its __del__ closes again, and waits
            return
        try:
            port.close()
        except self._errors:
            pass
        if connection is not None:
            connection.close()


@dataclass(frozen=True)
class Access:
    """What reaching a line takes besides its address: the password (a
    login prompt's, or an SSH server's), and for SSH the user's options
    (-o) and configuration file."""

    password: Optional[str] = None
    ssh_options: Tuple[str, ...] = ()
    ssh_config: Optional[str] = None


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
    options: Tuple[str, ...] = ()   # the command line's options that only it takes
    # Refuses what opening it would refuse, before any board is touched
    # (raises BoardError).
    check: Optional[Callable[[str, Access], None]] = None
    with_the_board: bool = False    # served by the board itself: gone while it boots


# A lab's exporter (ser2net): telnet with serial-port control carries the
# line's settings; raw TCP carries bytes only, the lab fixed the settings.
RFC2217 = Transport("rfc2217", "RFC 2217", "rfc2217://HOST:PORT", "a network line", ("console", "module line"),
                    lambda url, settings, role, access: NetworkLine(url, settings, role, settable=True))
RAW_TCP = Transport("socket", "raw TCP", "socket://HOST:PORT", "a network line", ("console", "module line"),
                    lambda url, settings, role, access: NetworkLine(url, settings, role, settable=False))
