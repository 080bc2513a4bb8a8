"""A serial line of the host, opened by its device path (/dev/ttyUSB0): a
USB-serial adapter, or the pseudo-terminal an emulator made. Raw mode and
exclusive (TIOCEXCL: no second program on a console); on the system calls
themselves, so that it needs nothing installed."""

import fcntl
import os
import termios
from typing import Callable, Optional

from . import steps
from .errors import BoardError
from .line import LineGone, LineSettings, Waker, missing_device, write_all

BAUD_RATES = {rate: getattr(termios, f"B{rate}") for rate in
              (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1500000)
              if hasattr(termios, f"B{rate}")}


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


