"""Where a line is: a device path of the host (with its baud for a
console), or an address whose scheme names its transport, and the line
each opens. The transports' registry: one line each; a transport is a
module of its own that defines its Transport (line.py's base)."""

import re
from typing import Dict, List, Optional, Tuple

from .errors import BoardError
from .line import Access, Line, LineSettings, Transport
from .local import LocalLine
from .network import RAW_TCP, RFC2217
from .ssh import SSH

TRANSPORTS: Dict[str, Transport] = {transport.scheme: transport for transport in (
    RFC2217,
    RAW_TCP,
    SSH,
)}


def transport_of(address: str) -> Optional[Transport]:
    """The transport an address's scheme names; None for a device path (or
    a scheme no transport has)."""
    scheme, found, _ = address.partition("://")
    return TRANSPORTS.get(scheme) if found else None


def is_url(address: str) -> bool:
    return transport_of(address) is not None


def _forms() -> str:
    """How each kind of address is written: "a network line is A or B, ..."."""
    kinds: Dict[str, List[str]] = {}
    for transport in TRANSPORTS.values():
        kinds.setdefault(transport.kind, []).append(transport.form)
    return ", ".join(f"{kind} is {' or '.join(forms)}" for kind, forms in kinds.items())


def parse_console(text: str, default_baud: int = 115200) -> Tuple[str, int]:
    """"/dev/ttyUSB0" or "/dev/ttyUSB0:115200" -> (path, baud); a URL is
    taken whole, at the default baud."""
    if "://" in text:
        if not is_url(text):
            raise BoardError(f"{text}: {_forms()}")
        return text, default_baud
    path, _, baud = text.partition(":")
    if not baud:
        return path, default_baud
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:/", text):
        # A URL mistyped (rfc2217:/HOST:PORT), not a device and its baud.
        raise BoardError(f"{text} is neither a device nor a URL: {_forms()}")
    if not baud.isdigit():
        raise BoardError(f"{text}: the baud rate after the colon must be a number")
    return path, int(baud)


def open_line(address: str, settings: LineSettings = LineSettings(), exclusive: bool = False,
              role: str = "line", access: Access = Access()) -> Line:
    """Opens the line `address` names (a device path or a URL) in raw mode
    with `settings`. `role` names it in errors ("console", "module line");
    `access` is what its transport may need besides (a password, SSH's
    options)."""
    transport = transport_of(address)
    if transport is None:
        return LocalLine(address, settings, exclusive, role)
    if role not in transport.roles:
        raise BoardError(f"{address} is {transport.kind}: it cannot be the {role}")
    return transport.open(address, settings, role, access)
