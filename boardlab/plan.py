"""What the options say of a board before it is reached: its facts as far
as they are known, which abilities it has and whether its programs come as
a package. The cases choose themselves by it."""

import argparse
from dataclasses import dataclass
from typing import Optional

from .address import parse_console
from .board import BoardSideReplug, Replug
from .errors import UsageError
from .facts import BoardFacts, Origin, Programs
from .machines import MACHINES, Machine, QemuDevice
from .options import LINE_STATUS

# The build a run names when the tool installs the programs itself, or
# finds them on a real board's PATH: which one it is is known only there.
INSTALLED = "installed"


@dataclass(frozen=True)
class Plan:
    """What the options say of the board before it is reached: enough to
    know which cases apply to it, and with which builds."""

    facts: BoardFacts
    replug: Optional[type] = None   # Replug or BoardSideReplug, when its port can be pulled out
    packaged: bool = False          # its programs come as a package for dpkg

    @property
    def name(self) -> str:
        return self.facts.name


def machine_plan(machine: Machine, loopback: bool = False, install: bool = False) -> Plan:
    facts = machine.facts(loopback)
    if install:
        facts.programs, facts.sigill_builds = {INSTALLED: Programs(Origin.SENT)}, ()
    replug = (Replug if isinstance(machine.replug, QemuDevice) else BoardSideReplug) if machine.replug else None
    return Plan(facts, replug, machine.userland == "debian")


def plan(args: argparse.Namespace) -> Plan:
    """The board the options name, as far as it is known without it."""
    if args.machine:
        return machine_plan(MACHINES[args.machine], args.loopback, args.install)
    return Plan(real_board_facts(args))


def real_board_facts(args: argparse.Namespace) -> BoardFacts:
    path, _ = parse_console(args.console)
    data_bits_option = getattr(args, "data_bits", None) or "7,8"
    try:
        data_bits = tuple(int(b) for b in data_bits_option.split(","))
    except ValueError:
        raise UsageError(f"--data-bits takes a list such as 7,8, not {data_bits_option}") from None
    return BoardFacts(name=f"board on {path}", port=args.port, programs={INSTALLED: Programs(Origin.PATH)},
                      driver=getattr(args, "driver", None), data_bits=data_bits,
                      line_status=LINE_STATUS.get(getattr(args, "line_status", None) or ""), loopback=args.loopback)
