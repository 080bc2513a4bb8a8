"""What a board's description says of it before it is reached: its facts as far
as they are known, which abilities it has and whether its programs come as
a package. The cases choose themselves by it, and a board brought up
starts from its facts: they are made here alone."""

from dataclasses import dataclass
from typing import Optional

from .board import BoardSideReplug, Replug
from .description import BoardDescription
from .facts import BoardFacts, Origin, Programs
from .machines import MACHINES, Machine, QemuDevice

# The build a run names when the tool installs the programs itself, or
# finds them on a real board's PATH: which one it is is known only there.
INSTALLED = "installed"


@dataclass(frozen=True)
class Plan:
    """What the description says of the board before it is reached: enough to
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


def plan(board: BoardDescription) -> Plan:
    """The board described, as far as it is known without it."""
    if board.machine:
        return machine_plan(MACHINES[board.machine], board.loopback, board.install.always)
    return Plan(_real_board_facts(board))


def _real_board_facts(board: BoardDescription) -> BoardFacts:
    assert board.console, "a real board has a console"
    return BoardFacts(name=board.name or f"board on {board.console.address}", port=board.port or "",
                      programs={INSTALLED: Programs(Origin.PATH)}, driver=board.expects.driver,
                      data_bits=board.expects.data_bits, line_status=board.expects.line_status,
                      loopback=board.loopback)
