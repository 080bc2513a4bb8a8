"""A board played on the host, for testing the console driver without one.

A shell (the host's busybox, as on a small board) runs on one
pseudo-terminal as its controlling terminal; the driver opens another, as
it would open a USB-serial adapter; a `Cable` joins the two and can lose a
byte, add stray bytes, or keep to a baud rate. Which tools the board has is
chosen by its PATH.
"""

import os
import pty
import select
import shutil
import subprocess
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path

BUSYBOX = shutil.which("busybox") or "/bin/busybox"
SETSID = shutil.which("setsid") or "/usr/bin/setsid"
# What every board here has: the shell and the few tools the driver needs.
BASE_TOOLS = ("sh", "od", "head", "stty", "wc", "rm", "mv", "chmod", "mkdir", "cat", "sleep", "uname",
              "grep", "tr", "ls")

# getty and login, as a board's console shows them; then the shell.
LOGIN_SCRIPT = r"""
while :; do
  printf '\r\nfake-board login: '
  IFS= read -r user || exit
  password=
  if [ -n "$FAKE_PASSWORD" ]; then
    printf 'Password: '; stty -echo; IFS= read -r password; stty echo; printf '\r\n'
  fi
  if [ "$user" = "$FAKE_USER" ] && [ "$password" = "$FAKE_PASSWORD" ]; then
    exec "$FAKE_BUSYBOX" sh -i
  fi
  sleep 0.2; printf 'Login incorrect\r\n'
done
"""


class Cable:
    """Two pseudo-terminals joined by a thread: `host_path` is the host's
    end, `board_path` the board's. Bytes can be lost or added on the way."""

    def __init__(self, baud=None):
        self._host_master, self._host_slave = pty.openpty()
        self._board_master, self._board_slave = pty.openpty()
        tty.setraw(self._host_slave)   # until the driver opens it: no echo back to the board
        self.host_path = os.ttyname(self._host_slave)
        self.board_path = os.ttyname(self._board_slave)
        self.baud = baud
        self.to_board = bytearray()    # everything the host sent, as it reached the board
        self._drops = []               # (offset in to_board, what to drop there)
        self._inject = []              # (pattern from the board, bytes to add after it)
        self._lock = threading.Lock()
        self._stop_read, self._stop_write = os.pipe()
        self._thread = threading.Thread(target=self._carry, daemon=True)
        self._thread.start()

    def board_tty(self):
        """A new descriptor on the board's end, for the board's process."""
        return os.open(self.board_path, os.O_RDWR | os.O_NOCTTY)

    def drop_to_board(self, after, byte=None):
        """Loses the first byte sent to the board (or the first `byte`)
        once `after` more bytes have gone through."""
        with self._lock:
            self._drops.append((len(self.to_board) + after, byte))

    def inject_to_host(self, after, data):
        """Adds `data` on the way to the host right after the board first
        says `after`."""
        with self._lock:
            self._inject.append((after, data))

    def _pace(self, count, state):
        if self.baud:
            now = time.monotonic()
            state[0] = max(state[0], now) + count * 10 / self.baud
            if state[0] > now:
                time.sleep(state[0] - now)

    def _carry(self):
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

    def close(self):
        os.write(self._stop_write, b"x")
        self._thread.join()
        for fd in (self._host_master, self._host_slave, self._board_master, self._board_slave,
                   self._stop_read, self._stop_write):
            os.close(fd)


class FakeBoard:
    """A shell on the board's end of a cable. `tools` are the commands on
    its PATH besides BASE_TOOLS (busybox applets, or paths of other
    programs), `without` those it lacks; `login` puts a getty and login in
    front of it; `echo` False has the terminal's echo off; `script` runs
    instead of a shell."""

    def __init__(self, tools=(), prompt="/ # ", login=None, password="", echo=True, baud=None, script=None,
                 without=()):
        self.cable = Cable(baud)
        self.root = Path(tempfile.mkdtemp(prefix="jixin-fake-board-"))
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        for tool in [t for t in BASE_TOOLS if t not in without] + list(tools):
            target = tool if "/" in tool else BUSYBOX
            (bin_dir / Path(tool).name).symlink_to(target)
        env = {"PATH": str(bin_dir), "PS1": prompt, "HOME": str(self.root), "TERM": "vt100",
               "FAKE_USER": login or "", "FAKE_PASSWORD": password, "FAKE_BUSYBOX": BUSYBOX}
        if script is not None:
            command = [BUSYBOX, "sh", "-c", script]
        elif login is not None:
            command = [BUSYBOX, "sh", "-c", LOGIN_SCRIPT]
        else:
            command = [BUSYBOX, "sh", "-i"]
        board = self.cable.board_tty()
        if not echo:
            settings = termios.tcgetattr(board)
            settings[3] &= ~termios.ECHO
            termios.tcsetattr(board, termios.TCSANOW, settings)
        # setsid -c: a session of its own, with this terminal as its
        # controlling terminal, so that an interrupt reaches its commands.
        self.process = subprocess.Popen([SETSID, "-c", *command], stdin=board, stdout=board, stderr=board,
                                        env=env, cwd=self.root)
        os.close(board)

    @property
    def console_path(self):
        return self.cable.host_path

    def close(self):
        self.process.kill()
        self.process.wait()
        self.cable.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
