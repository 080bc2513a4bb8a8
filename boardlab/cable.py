"""A serial cable played on the host: two pseudo-terminals joined by a
thread, which can keep to a baud rate (ten bits a byte, as on a real line)
and can lose a byte or add stray bytes on the way, as a bad line does. A
program that opens one end sees the other as a serial device.
"""

import os
import pty
import select
import termios
import threading
import time
import tty
from typing import List, Optional, Tuple


class Cable:
    """Two pseudo-terminals joined by a thread: `host_path` is the host's
    end, `board_path` the board's. Bytes can be lost or added on the way."""

    def __init__(self, baud: Optional[int] = None) -> None:
        self._host_master, self._host_slave = pty.openpty()
        self._board_master, self._board_slave = pty.openpty()
        tty.setraw(self._host_slave)   # until the driver opens it: no echo back to the board
        self.host_path = os.ttyname(self._host_slave)
        self.board_path = os.ttyname(self._board_slave)
        self.baud = baud
        self.to_board = bytearray()    # everything the host sent, as it reached the board
        self._drops: List[Tuple[int, Optional[int]]] = []   # (offset in to_board, what to drop there)
        self._inject: List[Tuple[bytes, bytes]] = []        # (pattern from the board, bytes to add after it)
        self._lock = threading.Lock()
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._carry, daemon=True)
        self._thread.start()

    def board_tty(self) -> int:
        """A new descriptor on the board's end, for the board's process."""
        return os.open(self.board_path, os.O_RDWR | os.O_NOCTTY)

    def drop_to_board(self, after: int, byte: Optional[int] = None) -> None:
        """Loses the first byte sent to the board (or the first `byte`)
        once `after` more bytes have gone through."""
        with self._lock:
            self._drops.append((len(self.to_board) + after, byte))

    def pending_injections(self) -> List[Tuple[bytes, bytes]]:
        """What inject_to_host was asked for and has not yet come to pass."""
        with self._lock:
            return list(self._inject)

    def host_settings(self) -> list:
        """The host's end's terminal settings (termios.tcgetattr)."""
        return termios.tcgetattr(self._host_slave)

    def inject_to_host(self, after: bytes, data: bytes) -> None:
        """Adds `data` on the way to the host right after the board first
        says `after`."""
        with self._lock:
            self._inject.append((after, data))

    def _pace(self, count: int, state: List[float]) -> None:
        if self.baud:
            now = time.monotonic()
            state[0] = max(state[0], now) + count * 10 / self.baud
            if state[0] > now:
                time.sleep(state[0] - now)

    def _carry(self) -> None:
        host_pace, board_pace = [0.0], [0.0]
        from_board = bytearray()
        while True:
            ready, _, _ = select.select([self._host_master, self._board_master, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            if self._host_master in ready:
                try:
                    data = os.read(self._host_master, 256)
                except OSError:
                    data = b""
                kept = bytearray()
                with self._lock:
                    for byte in data:
                        due = [d for d in self._drops if len(self.to_board) >= d[0] and d[1] in (None, byte)]
                        if due:
                            self._drops.remove(due[0])
                        else:
                            kept.append(byte)
                        self.to_board.append(byte)
                self._pace(len(kept), board_pace)
                if kept:
                    os.write(self._board_master, kept)
            if self._board_master in ready:
                try:
                    data = os.read(self._board_master, 256)
                except OSError:
                    data = b""
                if not data:
                    continue
                from_board += data
                with self._lock:
                    for pattern, extra in list(self._inject):
                        at = from_board.find(pattern)
                        if at >= 0:
                            self._inject.remove((pattern, extra))
                            cut = at + len(pattern) - (len(from_board) - len(data))
                            data = data[:cut] + extra + data[cut:]
                self._pace(len(data), host_pace)
                os.write(self._host_master, data)

    def close(self) -> None:
        os.write(self._stop_write, b"x")
        self._thread.join()
        for fd in (self._host_master, self._host_slave, self._board_master, self._board_slave,
                   self._stop_read, self._stop_write):
            os.close(fd)
