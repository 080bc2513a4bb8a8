"""What is known of a board before and after it is reached: plain data that
the machines' table, the options and the cases read without the board."""

import enum
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

DEFAULT_INSTALL_DIR = "/tmp/jixin"


class LineStatusQuery(enum.Enum):
    """What the port's driver does with the transmitter-status query that
    jixin_reboot's send waits on."""

    ANSWERED = "answered"            # answers, and reports the transmitter empty once it is
    ALWAYS_BUSY = "always busy"      # answers, but never reports it empty (QEMU's FTDI model)
    UNSUPPORTED = "unsupported"      # no such query (ENOTTY): send returns -1

    def __str__(self) -> str:
        return self.value


class Origin(enum.Enum):
    """How a board's programs came to be there."""

    IMAGE = "in the board's image"       # each build in a directory of its own (/opt/BUILD)
    PATH = "on the board's PATH"         # a real board's own, or sent there once it is reached
    SENT = "sent by the tool"            # over the console, into a directory first on the PATH
    PACKAGE = "from the package"         # installed with dpkg by the cases themselves


@dataclass(frozen=True)
class Programs:
    """Where a board's two programs of one build are, and how they came
    there. Cases and reports name them by the key of BoardFacts.programs:
    the build, or, before the board says which, how they come ("installed",
    "armhf.deb")."""

    origin: Origin
    directory: str = ""                  # "": the PATH finds them
    build: Optional[str] = None          # which build they are, once known


@dataclass(kw_only=True)
class BoardFacts:
    """What is known of a board and its module port."""

    name: str
    port: str                         # the module's port on the board
    programs: Dict[str, Programs] = field(default_factory=dict)   # by the name cases and reports give them
    driver: Optional[str] = None      # the kernel driver bound to the port, as sysfs names it
    data_bits: tuple = (7, 8)         # character sizes the port and the module line both take
    refused_data_bits: tuple = ()     # sizes the driver refuses, so that tcsetattr fails
    line_status: Optional[LineStatusQuery] = LineStatusQuery.ANSWERED   # None: not known, taken as answered
    sigill_builds: tuple = ()         # builds whose code this core cannot run
    loopback: bool = False            # no module: a wire joins the port's TX to its RX
    # A core without an FPU whose kernel counts the FP instructions it
    # emulates; None: not known until the board is reached (a real board).
    fpu_emulated: Optional[bool] = None
    packages: Dict[str, Path] = field(default_factory=dict)   # architecture -> a .deb of the programs, for dpkg

    @property
    def builds(self) -> List[str]:
        """The builds that run here, the first being the one on the PATH."""
        return [build for build in self.programs if build not in self.sigill_builds]


@dataclass(frozen=True)
class ProgramFile:
    """The file the board's PATH finds for a program, and which of this
    project's builds it is."""

    program: str
    path: str
    checksum: str                 # the board's checksum tool's word for it ("": it has none)
    tool: str                     # which tool that was
    build: Optional[str]          # None: none of the builds this host has

    def __str__(self) -> str:
        what = f"the {self.build} build" if self.build else "none of this host's builds"
        return f"{self.path} ({what}, {self.tool} {self.checksum[:16]})" if self.checksum else \
            f"{self.path} (the board has no checksum tool to say which build it is)"
