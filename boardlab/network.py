"""A lab's network line, opened by its URL, as an exporter such as ser2net
serves it:

  rfc2217://HOST:PORT       telnet with serial-port control (ser2net's
                            telnet(rfc2217)): speed, data bits, parity and
                            stop bits are set through it
  socket://HOST:PORT        raw TCP: its settings are the lab's

Through pyserial (Debian's python3-serial); its URL options
(?ign_set_control, ?logging=debug, ...) pass through as written."""

import contextlib
import re
import select
import socket
import sys
import threading
import time
import warnings
from typing import Any, Callable, Dict, Optional

from . import host, steps
from .errors import BoardError, LineRefused
from .line import NETWORK_DELAY, LineGone, LineSettings, Transport, took_no_input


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
        import serial.rfc2217  # Debian's python3-serial; only network lines need it
    except ImportError:
        raise BoardError(f"{url} needs pyserial, which this Python ({sys.executable}) does not have: "
                         "run scripts/setup (it installs Debian's python3-serial)") from None
    return serial


# RFC 2217's names of the settings pyserial waits to have acknowledged.
RFC2217_SETTINGS = {"baudrate": "baud rate", "datasize": "data bits", "parity": "parity", "stopsize": "stop bits"}


def _settings_of(error: Exception) -> Optional[Dict[str, bool]]:
    """Where pyserial's `error` says the server did not accept the line's
    settings, each setting's name and whether it was acknowledged."""
    text = str(error)
    if "Remote does not accept parameter change" not in text:
        return None
    # ...: dict_values([baudrate:ACTIVE, datasize:ACTIVE, parity:REQUESTED, stopsize:REQUESTED])
    return {name: state == "ACTIVE" for name, state in re.findall(r"(\w+):(\w+)", text.split(": ", 1)[-1])}


def _none_acknowledged(error: Exception) -> bool:
    settings = _settings_of(error)
    return settings is not None and not any(settings.values())


def _closed_by_peer(error: Exception) -> bool:
    """Whether `error` says the server closed the connection."""
    return isinstance(error, (BrokenPipeError, ConnectionResetError)) or \
        _why(error) == "the exporter closed the connection" or \
        any(text in str(error) for text in ("Broken pipe", "Connection reset by peer"))


def _why(error: Exception) -> str:
    """pyserial's message (3.5, as Debian 12 has it), shortened to what a
    lab user acts on."""
    text = str(error)
    if "Remote does not seem to support RFC2217" in text or "timeout while waiting for option" in text:
        return ("no RFC 2217 answer within 3 s (is the port ser2net's telnet(rfc2217)? add ?ign_set_control "
                "when it serves a pseudo-terminal)")
    settings = _settings_of(error)
    if settings is not None:
        pending = [RFC2217_SETTINGS.get(name, name) for name, acknowledged in settings.items() if not acknowledged]
        return f"the server did not acknowledge the {' and '.join(pending) or 'settings'} (RFC 2217)"
    if "reader thread died" in text or text in ("connection failed", "socket disconnected"):
        # pyserial's reader saw the connection end.
        return "the exporter closed the connection"
    if text == "Attempting to use a port that is not open":
        return "the connection was closed"
    for lead in ("Could not open port", "connection failed (socket error)", "read failed", "write failed"):
        if text.startswith(lead):
            text = text.split(": ", 1)[-1] if ": " in text else text
            break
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
        self._purge_unsent = serial.rfc2217.PURGE_TRANSMIT_BUFFER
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
            if settable and _none_acknowledged(error):
                # ser2net taking several clients (labgrid's exporter runs
                # it so) negotiates the line with the first alone.
                raise LineRefused(f"the {role} {url} {IN_USE_MEANING} (the exporter acknowledged none of the "
                                  "line's settings, as ser2net does for a second client): wait until it is free",
                                  busy=True) from None
            if _closed_by_peer(error):
                # ser2net, letting go of the last client, takes the next
                # connection and drops it at once without a word.
                raise LineRefused(f"the {role} {url} was closed by its exporter as it was opened (it may still be "
                                  "letting go of the last client)", busy=True) from None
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
        if not self.settable:
            return
        # pyserial waits 3 s for the purge's acknowledgement. The purge
        # queues behind the lines it is to drop (the server reads it only
        # once the board took them), so a stopped run sends it and goes.
        purge = getattr(self._port, "_rfc2217_options", {}).get("purge")
        with contextlib.suppress(*self._errors):
            if purge is None:
                self._port.reset_output_buffer()
            else:
                purge.set(self._purge_unsent)
                purge.wait(0.0 if host.stopping() else steps.PURGE_ANSWER)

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



# A lab's exporter (ser2net): telnet with serial-port control carries the
# line's settings; raw TCP carries bytes only, the lab fixed the settings.
RFC2217 = Transport("rfc2217", "RFC 2217", "rfc2217://HOST:PORT", "a network line", ("console", "module line"),
                    lambda url, settings, role, access: NetworkLine(url, settings, role, settable=True))
RAW_TCP = Transport("socket", "raw TCP", "socket://HOST:PORT", "a network line", ("console", "module line"),
                    lambda url, settings, role, access: NetworkLine(url, settings, role, settable=False))
