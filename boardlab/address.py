"""Where a line is: a device path of the host (with its baud for a
console), a lab's URL (rfc2217://, socket://) or a board's shell over SSH
(ssh://), and the line each opens."""

import re
from typing import Optional, Sequence, Tuple

from .errors import BoardError
from .line import Line, LineSettings, LocalLine, NetworkLine
from .ssh import SshLine

SSH_SCHEME = "ssh://"   # a board's shell over SSH, in place of a console
URL_SCHEMES = ("rfc2217://", "socket://", SSH_SCHEME)


def is_url(address: str) -> bool:
    return address.startswith(URL_SCHEMES)


def is_ssh(address: str) -> bool:
    return address.startswith(SSH_SCHEME)


def parse_console(text: str, default_baud: int = 115200) -> Tuple[str, int]:
    """"/dev/ttyUSB0" or "/dev/ttyUSB0:115200" -> (path, baud); a URL is
    taken whole, at the default baud."""
    if "://" in text:
        if not is_url(text):
            raise BoardError(f"{text}: a network line is rfc2217://HOST:PORT or socket://HOST:PORT, a board over "
                             "SSH ssh://[USER@]HOST[:PORT]")
        return text, default_baud
    path, _, baud = text.partition(":")
    if not baud:
        return path, default_baud
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:/", text):
        # A URL mistyped (rfc2217:/HOST:PORT), not a device and its baud.
        raise BoardError(f"{text} is neither a device nor a URL: a network line is rfc2217://HOST:PORT or "
                         "socket://HOST:PORT, a board over SSH ssh://[USER@]HOST[:PORT]")
    if not baud.isdigit():
        raise BoardError(f"{text}: the baud rate after the colon must be a number")
    return path, int(baud)


def open_line(address: str, settings: LineSettings = LineSettings(), exclusive: bool = False,
              role: str = "line", ssh_options: Sequence[str] = (), password: Optional[str] = None,
              ssh_config: Optional[str] = None) -> Line:
    """Opens the line `address` names (a device path or a URL) in raw mode
    with `settings`. `role` names it in errors ("console", "module line").
    An ssh:// console takes `ssh_options`, `ssh_config` and `password`
    (ssh.py)."""
    if is_ssh(address):
        if role != "console":
            raise BoardError(f"{address}: SSH reaches a board's shell, not a {role}")
        return SshLine(address, ssh_options, password, role, ssh_config)
    if is_url(address):
        return NetworkLine(address, settings, role)
    return LocalLine(address, settings, exclusive, role)
