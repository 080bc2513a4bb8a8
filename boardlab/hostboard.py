"""A board played on the host, for the board tool's tests and for timing
uploads without one (bench/upload).

A shell (busybox's, as on a small board) runs on one
pseudo-terminal as its controlling terminal; the driver opens another, as
it would open a USB-serial adapter; a cable (cable.py) joins the two and
can lose a byte, add stray bytes, or keep to a baud rate. Which tools the
board has is chosen by its PATH.
"""

import functools
import os
import shutil
import subprocess
import termios
from pathlib import Path
from typing import Optional, Sequence

from . import builds, host, images
from .cable import Cable

SETSID = shutil.which("setsid") or "/usr/bin/setsid"
# What every board here has: the shell and the few tools the driver needs.
BASE_TOOLS = ("sh", "od", "head", "stty", "wc", "rm", "mv", "chmod", "mkdir", "cat", "sleep", "uname",
              "grep", "tr", "ls")

@functools.lru_cache(maxsize=None)
def busybox() -> str:
    """The board's busybox: the host's, when its shell finds only what the
    PATH holds. busybox-static's (which lava-dispatcher installs in place
    of busybox) runs its applets whatever the PATH, so that a board
    without od would have one: then Debian's busybox package, fetched once
    beside the emulated boards' packages."""
    installed = shutil.which("busybox") or "/bin/busybox"
    probe = subprocess.run([installed, "sh", "-c", "command -v od"], env={"PATH": "/nonexistent"},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return installed
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout
    cache = Path(os.environ.get("JIXIN_BUILD_DIR", builds.SOURCE_DIR / "build" / "host")) / "board"
    return str(images.unpacked(cache, f"busybox:{arch.strip()}") / "bin" / "busybox")


# getty and login, as a board's console shows them; then the shell, and
# when it exits the login prompt again, as a getty that respawns gives it.
# An interrupt is the shell's, not the login loop's.
LOGIN_SCRIPT = r"""
trap : INT
while :; do
  printf '\r\nfake-board login: '
  IFS= read -r user || exit
  [ -n "$user" ] || continue   # Enter alone: a new prompt, as login gives
  password=
  if [ -n "$FAKE_PASSWORD" ]; then
    printf 'Password: '; [ -n "$FAKE_ECHO_PASSWORD" ] || stty -echo; IFS= read -r password; stty echo; printf '\r\n'
  fi
  if [ "$user" = "$FAKE_USER" ] && [ "$password" = "$FAKE_PASSWORD" ]; then
    "$FAKE_BUSYBOX" sh -i
    continue
  fi
  sleep 0.2; printf 'Login incorrect\r\n'
done
"""


class FakeBoard:
    """A shell on the board's end of a cable. `tools` are the commands on
    its PATH besides BASE_TOOLS (busybox applets, or paths of other
    programs), `without` those it lacks; `login` puts a getty and login in
    front of it (`echo_password`: one that echoes the password, as some
    boards' do); `echo` False has the terminal's echo off; `script` runs
    instead of a shell; `controlling_terminal` False gives the shell a
    console that is not its controlling terminal, as an init that runs a
    shell on /dev/console does, so that Ctrl-C reaches nobody."""

    def __init__(self, tools: Sequence[str] = (), prompt: str = "/ # ", login: Optional[str] = None,
                 password: str = "", echo: bool = True, baud: Optional[int] = None, script: Optional[str] = None,
                 without: Sequence[str] = (), echo_password: bool = False,
                 controlling_terminal: bool = True) -> None:
        self.cable = Cable(baud)
        # Named by this run: a killed run's folder goes with the next run.
        self._dir = host.scratch_dir("jixin-fake-board-")
        self.root = Path(self._dir.name)
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        shell = busybox()
        for tool in [t for t in BASE_TOOLS if t not in without] + list(tools):
            target = tool if "/" in tool else shell
            (bin_dir / Path(tool).name).symlink_to(target)
        env = {"PATH": str(bin_dir), "PS1": prompt, "HOME": str(self.root), "TERM": "vt100",
               "FAKE_USER": login or "", "FAKE_PASSWORD": password, "FAKE_BUSYBOX": shell,
               "FAKE_ECHO_PASSWORD": "yes" if echo_password else ""}
        if script is not None:
            command = [shell, "sh", "-c", script]
        elif login is not None:
            command = [shell, "sh", "-c", LOGIN_SCRIPT]
        else:
            command = [shell, "sh", "-i"]
        board = self.cable.board_tty()
        if not echo:
            settings = termios.tcgetattr(board)
            settings[3] &= ~termios.ECHO
            termios.tcsetattr(board, termios.TCSANOW, settings)
        # setsid -c: a session of its own, with this terminal as its
        # controlling terminal, so that an interrupt reaches its commands.
        self.process = subprocess.Popen([SETSID, *(["-c"] if controlling_terminal else []), *command], stdin=board, stdout=board, stderr=board,
                                        env=env, cwd=self.root)
        os.close(board)

    @property
    def console_path(self) -> str:
        return self.cable.host_path

    def close(self) -> None:
        self.process.kill()
        self.process.wait()
        self.cable.close()
        self._dir.cleanup()

    def __enter__(self) -> "FakeBoard":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
