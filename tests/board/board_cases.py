"""The board cases: both programs end to end on a board, against the
simulated module on its module port. pytest runs them through
board_test.py, which boots or reaches the board once for all of them
(board_suite.py, the pytest plugin it loads, holds that board and the
cases' reporting).

A case is a plain test function taking the build's programs on the
board (`tested`) and checks that collect every failure before the case
ends (`checks`). Its `board_case` mark (`@case`) names it and says which
boards it needs. The board's first build runs every case; its other
builds run the cases that show the code works on that core and kernel;
builds the core cannot run must die with SIGILL."""

import re
import shlex
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

import pytest

from boardlab.board import BoardSideReplug, Replug
from boardlab.facts import LineStatusQuery
from boardlab import distro, holders, transfer
from boardlab.plan import Plan
from boardlab.line import LineSettings
from boardlab.module import ModuleScript
# The programs' lines and figures, from the one place that holds them.
from boardlab.programs import CHECKING_LINE as CHECKING
from boardlab.programs import FINISH_LINE as FINISH
from boardlab.programs import OUTTIME_LINE as OUTTIME
from boardlab.programs import REBOOT_FRAME as FRAME
from boardlab.programs import SEND_FAILED_LINE as SEND_FAILED
from boardlab.programs import USAGE_LINE as USAGE
from boardlab.programs import THROW_AWAY_BUDGET, THROW_AWAY_LATEST, drain_polls, dump_line, open_failed_line, \
    settings_for, success_line

MISSING_PORT = "/dev/ttyJIXIN9"
SIGILL_STATUS = 128 + 4
RAW_FLAGS = {"-icanon", "-echo", "-echoe", "-isig", "-opost", "-onlcr", "-ocrnl", "-onocr", "-onlret",
             "-icrnl", "-ixon", "-ixoff", "-istrip", "-inlcr", "-igncr", "-brkint",
             "cread", "clocal", "hupcl", "-crtscts"}
# The CPU time of the shell's children, which `times` prints last.
TIMES = re.compile(r"(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n?$")
TIMED = "; s=$?; times >&2; exit $s"


class Checks:
    """A case's checks: each failure is kept and the case goes on, so that
    one run shows all that is wrong. `on_figure` hears each figure."""

    def __init__(self, on_figure: Callable[[str], None] = print):
        self.failures: List[str] = []
        self._on_figure = on_figure

    def figure(self, text):
        """A measured figure worth reading in the run's output."""
        self._on_figure(text)

    def equal(self, what, got, expected):
        if got != expected:
            self.failures.append(f"{what}: got {got!r}, expected {expected!r}")

    def near(self, what, got, expected, early, late):
        if not expected - early <= got <= expected + late:
            self.failures.append(f"{what}: {got:.2f} s, expected {expected:.2f} s (-{early}/+{late})")

    def holds(self, what, condition):
        if not condition:
            self.failures.append(what)


# How long past a command's latest end a board that has not answered is
# taken to have stopped: long enough for a loaded emulated board's start.
STOPPED_AFTER = 20.0


def latest_end(program, args, script):
    """The seconds a run of a program takes at most on a board that
    answers: the throw-away step (3 s, up to its bound against a module
    that talks on its own), then a reboot's three attempts (each a drain
    wait of up to a poll a millisecond, stretched to 4 ms on a loaded
    emulated core, and a second's reply wait), or a watch's windows up to
    the one after the module's first bytes."""
    fields = args.split()
    if len(fields) != 5:
        return 0.0   # the usage line, at once
    throw_away = THROW_AWAY_LATEST if script.talks else THROW_AWAY_BUDGET
    if program == "jixin_reboot":
        baud = max(int(fields[1]) if fields[1].isdigit() else 0, 300)
        return throw_away + 3 * (drain_polls(baud) * 0.004 + 1.0)
    if script.talks:
        return throw_away + 1.0
    # The module's clock starts with the command: bytes before the throw-away
    # step's end are thrown away.
    first_bytes = min((at for at, _ in script.sends if at >= throw_away), default=None)
    return throw_away + 180.0 if first_bytes is None else first_bytes + 1.0


class BuildOnBoard:
    """One build's programs on a board."""

    def __init__(self, board, build, port):
        self.board = board
        self.build = build
        self.port = port

    def program(self, name):
        programs = self.board.facts.programs.get(self.build)
        return shlex.quote(f"{programs.directory}/{name}") if programs and programs.directory else name

    def run(self, program, args, script=None, settings=None):
        """Runs a program with the module on the line (silent unless
        `script` says otherwise). A board whose shell has not come back
        soon after the program's latest end has stopped answering."""
        script = script or ModuleScript()
        return self.board.run(f"{self.program(program)} {args}", script, settings=settings,
                              timeout=latest_end(program, args, script) + STOPPED_AFTER)

    def stty_settings(self):
        """The flags and figures `stty -a` shows for the port, as a set of words."""
        result = self.board.run(f"stty -a -F {self.port}", timeout=STOPPED_AFTER)
        return set(result.out.replace(";", " ").split())

    @property
    def queried(self):
        return self.board.facts.line_status != LineStatusQuery.UNSUPPORTED

    # Times are taken as bytes reach the host, so each line's delay widens
    # the margins of what is timed over it (a network line's, say).
    def duration_margins(self, early, late):
        """For a run timed from sending the command to its end coming
        back: the console's delay, both ways."""
        return early, late + 2 * self.board.delay.console

    def frame_margins(self, early, late):
        """For a run timed from a frame reaching the module to the end
        coming back over the console."""
        delay = self.board.delay
        return early + delay.module_line, late + delay.console


@dataclass(frozen=True)
class Need:
    """What a case needs of a board, said in words for a case not run."""

    what: str
    holds: Callable[[Plan], bool]

    def missing(self, plan: Plan) -> Optional[str]:
        return None if self.holds(plan) else self.what


EVERYWHERE = Need("any board", lambda plan: True)
A_MODULE = Need("a module on the module line, not a wire (--loopback)", lambda plan: not plan.facts.loopback)
A_WAITED_FOR_MODULE = Need(
    "a module on the module line and a port whose driver answers the transmitter-status query",
    lambda plan: not plan.facts.loopback and plan.facts.line_status != LineStatusQuery.UNSUPPORTED)
REFUSED_DATA_BITS = Need("a port whose driver refuses a character size",
                         lambda plan: bool(plan.facts.refused_data_bits))
A_PACKAGE = Need("a board whose programs come as a package for dpkg", lambda plan: plan.packaged)
A_REFUSED_BUILD = Need("a core that cannot run one of the builds", lambda plan: bool(plan.facts.sigill_builds))
# A USB port pulled out from outside the board (a hub's switch, QEMU's
# device_del), or a USB gadget's removed on the board itself.
UNPLUGGED = Need("a module on the module line and a USB port the host can pull out and plug back",
                 lambda plan: not plan.facts.loopback and plan.replug is Replug)
# A real board's kernel is asked once the board is reached.
FPU_EMULATED = Need("a core without an FPU whose kernel counts the floating-point instructions it emulates",
                    lambda plan: plan.facts.fpu_emulated is not False)
GADGET = Need("a module on the module line and a USB gadget port the board can remove and insert again",
              lambda plan: not plan.facts.loopback and plan.replug is BoardSideReplug)


def data_bits(bits):
    return Need(f"a port and module line that take {bits} data bits", lambda plan: bits in plan.facts.data_bits)


# Which of the board's builds a case runs with.
FIRST_BUILD = "first"        # the first (on a packaged board, the package's programs)
EVERY_BUILD = "every"        # each build that runs there: what each must show on that core and kernel
REFUSED_BUILDS = "refused"   # each build the core cannot run


@dataclass(frozen=True)
class Case:
    name: str
    needs: Need = EVERYWHERE
    builds: str = FIRST_BUILD
    user: Optional[str] = None     # on a packaged board, who runs it (else a user in dialout)
    order: int = 1                 # 0 runs before the others, 2 after them
    params: Tuple = ()             # the test's arguments beyond tested and checks, in its parametrize order

    def runs(self, plan: Plan) -> List[str]:
        """The builds this case runs with on the planned board."""
        if self.builds == REFUSED_BUILDS:
            return list(plan.facts.sigill_builds)
        builds = plan.facts.builds
        return builds if self.builds == EVERY_BUILD else builds[:1]


# The mark that makes a test function board cases: its arguments are the
# Cases it runs as (board_suite.py parametrizes it by them).
BOARD_CASE = "board_case"


def case(name, needs=EVERYWHERE, **details):
    """Marks the test function below as the board case `name`."""
    return pytest.mark.board_case(Case(name, needs, **details))


def cases_of(marks):
    """The Cases that `marks` (a function's or a collected test's) declare."""
    return [one for mark in marks if mark.name == BOARD_CASE for one in mark.args]


def declared_cases():
    """Every case, in the order they run."""
    return [one for name, test in globals().items() if name.startswith("test_")
            for one in cases_of(getattr(test, "pytestmark", []))]


def named(name):
    return next((one for one in declared_cases() if one.name == name), None)


def check_wire(tested, checks, result, expected):
    """What reached the module: a line that carried nothing is named as
    the wiring fault it most likely is."""
    module = tested.board.module
    if module is None or tested.board.facts.loopback:
        return
    if expected and not result.module_bytes:
        checks.holds(f"the module heard nothing on the module line {module.device}: check the wiring (the "
                     "board's TX to the adapter's RX, its RX to the adapter's TX, and ground)", False)
    else:
        checks.equal("bytes on the wire", result.module_bytes, expected)


def counted_success(out):
    """N from a lone "jixin reboot success N." line, else None."""
    match = re.fullmatch(r"jixin reboot success (\d+)\.\n", out)
    return int(match.group(1)) if match else None


def check_answered(tested, checks, result, answer=1):
    """jixin_reboot against a module that answers its frame with `answer`
    bytes: what it prints follows from the driver and the wiring."""
    if not tested.queried:
        # No drain wait: every attempt fails, and no answer is awaited,
        # although the module got every frame.
        checks.equal("stdout", result.out, SEND_FAILED * 3)
        check_wire(tested, checks, result, FRAME * 3)
    elif tested.board.facts.loopback:
        count = counted_success(result.out)
        checks.holds(f"stdout {result.out!r}: its own frame read back, 1 to 8 bytes",
                     count is not None and 1 <= count <= 8)
    else:
        checks.equal("stdout", result.out, success_line(answer))
        check_wire(tested, checks, result, FRAME)


@case("port driver")
def test_port_driver(tested, checks):
    # The driver these runs prove the programs on, as the kernel names it.
    tty = tested.port.rsplit("/", 1)[-1]
    result = tested.board.run(f"basename $(readlink /sys/class/tty/{tty}/device/driver)")
    if tested.board.facts.driver:
        checks.equal("driver", result.out.strip(), tested.board.facts.driver)
    else:
        checks.holds(f"no driver bound to {tested.port}", result.status == 0 and result.out.strip())
        checks.figure(f"{tested.port} is driven by {result.out.strip()}")


@case("reboot answered", builds=EVERY_BUILD)
def test_reboot_answered(tested, checks):
    # One byte: the first read takes it and the second wait finds nothing, so
    # the reply wait runs its whole second.
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0", ModuleScript(answer=1))
    check_answered(tested, checks, result)
    checks.equal("stderr", result.err, "")
    checks.equal("status", result.status, 0)
    if not tested.queried and not result.frame_times:
        # From the board's shell starting it: its way there, slow on a busy
        # machine, is not the program's.
        checks.near("duration: the throw-away step only", result.seconds - result.start_delay, 3.0,
                    *tested.duration_margins(0.05, 0.6))
    elif not tested.queried:
        # Timed by the frames: the shell's own work around the command (its
        # start, the status report) is slow on a busy emulated board.
        checks.near("first frame after the throw-away step", result.frame_times[0] - result.start_delay, 3.0,
                    *tested.frame_margins(0.05, 0.6))
        checks.near("first frame to the end: no reply wait", result.seconds - result.frame_times[0], 0.0,
                    *tested.frame_margins(0.1, 1.0))
        if len(result.frame_times) == 3:
            checks.holds(f"three frames at once ({result.frame_times[2] - result.frame_times[0]:.3f} s apart)",
                         result.frame_times[2] - result.frame_times[0] < 0.5)
            checks.figure(f"three frames within {1000 * (result.frame_times[2] - result.frame_times[0]):.0f} ms, "
                          f"run {result.seconds:.2f} s")
    elif result.frame_times and not tested.board.facts.loopback:
        checks.holds("one frame", len(result.frame_times) == 1)
        # From the frame reaching the module to the program's end: the reply
        # wait's second plus the console's report.
        reply_to_end = result.seconds - result.frame_times[0]
        checks.near("frame to success line", reply_to_end, 1.0, *tested.frame_margins(0.05, 0.6))
        checks.figure(f"frame at {result.frame_times[0]:.3f} s, success line and exit {reply_to_end:.3f} s after it "
                    f"(run {result.seconds:.3f} s)")


@case("reboot answered with 15 bytes", A_WAITED_FOR_MODULE)
def test_reboot_long_answer(tested, checks):
    # The board's UART hands a reply over in pieces, so how many bytes
    # each of the reply wait's two reads takes depends on timing. Two reads
    # always take something from a 15-byte reply, never more than the buffer.
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0", ModuleScript(answer=15))
    count = counted_success(result.out)
    checks.holds(f"stdout {result.out!r}: success with 2 to 10 bytes", count is not None and 2 <= count <= 10)
    checks.equal("status", result.status, 0)
    check_wire(tested, checks, result, FRAME)
    if result.frame_times:
        checks.holds(f"second read ends the wait early "
                     f"({result.seconds - result.frame_times[0]:.2f} s after the frame)",
                     result.seconds - result.frame_times[0] < 0.9 + tested.frame_margins(0, 0)[1])


@case("reboot against a silent module", A_MODULE, builds=EVERY_BUILD)
def test_reboot_silent(tested, checks):
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0")
    checks.equal("stdout", result.out, "" if tested.queried else SEND_FAILED * 3)
    checks.equal("stderr", result.err, "")
    checks.equal("status", result.status, 0)
    check_wire(tested, checks, result, FRAME * 3)
    if result.frame_times:
        # Timed from the first frame, so that the command's way to the
        # board and its start there, slow on a busy machine, do not count.
        checks.holds(f"first frame after the throw-away step ({result.frame_times[0]:.2f} s)",
                     result.frame_times[0] >= 2.95 - tested.frame_margins(0, 0)[0])
        checks.near("first frame to the end: a second's reply wait after each frame" if tested.queried
                    else "first frame to the end: none", result.seconds - result.frame_times[0],
                    3.0 if tested.queried else 0.0, *tested.frame_margins(0.1, 1.0))
    else:
        checks.near("duration", result.seconds - result.start_delay, 6.0 if tested.queried else 3.0,
                    *tested.duration_margins(0.1, 1.0))


@case("drain wait at 1200 baud", A_WAITED_FOR_MODULE)
def test_drain_wait(tested, checks):
    # At 1200 baud the wait for the transmitter to drain is long enough to
    # see: a driver that reports it empty ends it when the frame has left;
    # one that never does holds send for its whole budget, 960 polls.
    result = tested.run("jixin_reboot", f"{tested.port} 1200 8 0 0", ModuleScript(answer=1))
    check_answered(tested, checks, result)
    if not result.frame_times:
        return
    reply_to_end = result.seconds - result.frame_times[0]
    # 960 polls of a millisecond's sleep each: each poll also costs a system
    # call and a wake-up, which an emulated core on a loaded host stretches
    # to 3.1 ms (seen with four boards on two cores).
    polls = drain_polls(1200)
    early, late = tested.frame_margins(0.05, 0.6)
    whole_budget = 1.0 + polls / 1000 - early <= reply_to_end <= 1.0 + polls * 0.004 + late
    if tested.board.facts.line_status == LineStatusQuery.ALWAYS_BUSY:
        checks.holds(f"frame to end {reply_to_end:.2f} s: the whole drain budget ({polls} polls of at least 1 ms) and "
                     "then the reply wait's second", whole_budget)
    elif not 1.0 - early <= reply_to_end <= 1.0 + late:
        checks.holds(f"frame to end: {reply_to_end:.2f} s, expected the reply wait's second only "
                     f"(1.00 s -{early}/+{late})"
                     + ("; that is the whole drain budget as well, as from a driver that never reports the transmitter "
                        "empty: if the port's driver is such, say so with --line-status always-busy"
                        if whole_budget else ""),
                     False)
    checks.figure(f"at 1200 baud, {reply_to_end:.3f} s from the frame to the end")


@case("watch catches start-up bytes", A_MODULE, builds=EVERY_BUILD)
def test_watch_catches_bytes(tested, checks):
    # The window's two reads take the first byte and at least one more; the
    # third may or may not have arrived by the second read. The module's
    # clock starts as the board's shell starts the command, which then
    # spends 3 s on stale input and starts its windows 0.0 to 0.6 s later
    # (a reboot's first frame reaches the module 3.01 to 3.56 s after that
    # start, the latest with four emulated boards on two cores): 5.8 s is
    # inside the third window across that range.
    sent = b"\x55\xaa\x01"
    result = tested.run("jixin_watch", f"{tested.port} 115200 8 0 0", ModuleScript(sends=[(5.8, sent)]))
    caught = [dump_line(sent[:n]) for n in (2, 3)]
    checks.holds(f"stdout {result.out!r}: two empty windows, then 2 or 3 of the bytes, then the verdict",
                 result.out in [CHECKING * 2 + line + FINISH for line in caught])
    checks.equal("status", result.status, 0)
    check_wire(tested, checks, result, b"")


@case("a port another program left without CLOCAL", A_MODULE)
def test_port_left_without_clocal(tested, checks):
    # pppd, a modem manager or `stty -clocal` may leave the port so; where
    # the UART reports no carrier (vexpress-a9's PL011) an open that waits
    # for one never returns. Each program must end in its normal time with
    # its normal lines.
    for exchange in (test_reboot_answered, test_watch_catches_bytes):
        tested.board.run(f"stty -F {tested.port} -clocal", timeout=STOPPED_AFTER)
        checks.holds(f"-clocal before {exchange.__name__}", "-clocal" in tested.stty_settings())
        exchange(tested, checks)


# A module that talks on its own: a 480-byte burst once a second, from
# half a second in, once the program has its port (a driver's first pieces
# as it opens one are any size). A UART hands each burst over in its FIFO's
# pieces and a USB bridge in its packets, so that every 12-byte call of the
# throw-away step fills and only the step's bound ends it. What it says is
# text: printable, with CR LF.
TALKING = dict(heartbeat=(480, 1.0), talk_from=0.5)
TALK_BYTES = set(range(0x20, 0x7f)) | set(b"\r\n")


def drain_port(tested):
    """Reads what a talking module left on its way to the port, so that the
    next case starts on a quiet line: an emulator's serial line keeps what
    the module sent while no program had the port open, where a real UART
    drops it. Raw first, or the port would echo it back."""
    tested.board.run(f"stty -F {tested.port} raw -echo min 0 time 5 && cat {tested.port} >/dev/null",
                     timeout=STOPPED_AFTER)


def without_echoed_talk(result):
    """What reached the module, less the talk that a port still in cooked
    mode when the talk began (before the program opened it) echoed back."""
    result.module_bytes = bytes(b for b in result.module_bytes if b not in TALK_BYTES)


def check_success_of_one_frame(tested, checks, result, most):
    """jixin_reboot against a module that sends more than an answer: any
    byte after the first frame is success, 1 to `most` of them; on a port
    without the drain wait, three failed sends and no wait."""
    checks.equal("status", result.status, 0)
    checks.equal("stderr", result.err, "")
    if tested.queried:
        count = counted_success(result.out)
        checks.holds(f"stdout {result.out!r}: success with 1 to {most} bytes", count is not None and 1 <= count <= most)
        check_wire(tested, checks, result, FRAME)
    else:
        checks.equal("stdout", result.out, SEND_FAILED * 3)
        check_wire(tested, checks, result, FRAME * 3)


def check_ended_in_time(tested, checks, result, what, exchange):
    """A run against a talking module ends within the throw-away step's
    bound and `exchange` seconds after it."""
    took = result.seconds - result.start_delay
    limit = THROW_AWAY_LATEST + exchange + tested.duration_margins(0.05, 0.6)[1]
    checks.holds(f"{what}: {took:.2f} s, expected at most {limit:.2f} s", took <= limit)


@case("reboot against a module that talks on its own", A_MODULE)
def test_reboot_talking_module(tested, checks):
    # Its talk after the frame is the answer: success, with 1 to 10 bytes.
    result = tested.run("jixin_reboot", f"{tested.port} 9600 8 0 0", ModuleScript(**TALKING))
    drain_port(tested)
    without_echoed_talk(result)
    check_success_of_one_frame(tested, checks, result, 10)
    if result.frame_times:
        first = result.frame_times[0] - result.start_delay
        checks.holds(f"first frame {first:.2f} s after the start: within the throw-away step's bound "
                     f"({THROW_AWAY_LATEST:.0f} s)", first <= THROW_AWAY_LATEST + tested.frame_margins(0, 0.6)[1])
        checks.figure(f"against a module that talks on its own, the frame went out {first:.2f} s after the start")
    # One attempt, answered: its drain wait and at most its second.
    check_ended_in_time(tested, checks, result, "duration: the bounded throw-away step and one attempt",
                        1.5 if tested.queried else 0.0)


@case("watch against a module that talks on its own", A_MODULE)
def test_watch_talking_module(tested, checks):
    # The first window's bytes, whatever part of the talk they are.
    result = tested.run("jixin_watch", f"{tested.port} 9600 8 0 0", ModuleScript(**TALKING))
    drain_port(tested)
    match = re.fullmatch(r"cmd Buffers: \[ ((?:0x[0-9a-f]{2} ){1,12})\]\n" + re.escape(FINISH), result.out)
    checks.holds(f"stdout {result.out!r}: the first window's bytes, then the verdict", match is not None)
    if match:
        shown = bytes(int(word, 16) for word in match.group(1).split())
        checks.holds(f"{shown!r} is what the module said", set(shown) <= TALK_BYTES)
    checks.equal("status", result.status, 0)
    without_echoed_talk(result)
    check_wire(tested, checks, result, b"")
    check_ended_in_time(tested, checks, result, "duration: the bounded throw-away step and one window", 1.0)
    checks.figure(f"against a module that talks on its own, the watch ended {result.seconds:.2f} s after the start")


@case("reboot against a module with echo on", A_MODULE)
def test_reboot_echo(tested, checks):
    # Its echo of the frame comes first: success with 1 to 9 bytes (the
    # echo, in pieces, then a byte of answer), after one frame.
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0", ModuleScript(answer=1, echo=True))
    check_success_of_one_frame(tested, checks, result, 9)


@case("usage line")
def test_usage(tested, checks):
    result = tested.run("jixin_watch", "")
    checks.equal("stdout", result.out, USAGE)
    checks.equal("status", result.status, 255)


@case("missing device")
def test_missing_device(tested, checks):
    result = tested.run("jixin_reboot", f"{MISSING_PORT} 9600 8 0 0")
    checks.equal("stdout", result.out, open_failed_line(MISSING_PORT))
    checks.equal("status", result.status, 0)


@case("rate outside the table keeps the speed")
def test_rate_outside_table_keeps_speed(tested, checks):
    tested.run("jixin_reboot", f"{tested.port} 38400 8 0 0", ModuleScript(answer=1))
    result = tested.run("jixin_reboot", f"{tested.port} 600 8 0 0", ModuleScript(answer=1),
                        settings=settings_for(38400, 8, 0, 0))
    check_answered(tested, checks, result)
    checks.equal("stderr", result.err, "")
    checks.holds("speed stays 38400", "38400" in tested.stty_settings())


@case("refused codes are reported")
def test_refused_codes(tested, checks):
    # Refused parity and stop bits leave the port's own: make those the
    # module's first.
    tested.board.run(f"stty -F {tested.port} -parenb -cstopb")
    result = tested.run("jixin_reboot", f"{tested.port} 9600 8 9 3", ModuleScript(answer=1))
    checks.equal("stderr", result.err, "Unsupported parity\nUnsupported stop bits(3)\n")
    check_answered(tested, checks, result)


@case("refused data bits", REFUSED_DATA_BITS)
def test_refused_data_bits(tested, checks):
    # A size the driver refuses: it keeps the old one, the C library's
    # tcsetattr reports the failure, and the run goes on.
    for bits in tested.board.facts.refused_data_bits:
        result = tested.run("jixin_reboot", f"{tested.port} 115200 {bits} 0 0", ModuleScript(answer=1),
                            settings=LineSettings())
        checks.equal(f"stderr with {bits} data bits", result.err, "SetupSerial 3: Invalid argument\n")
        check_answered(tested, checks, result)
        checks.holds(f"cs{bits} refused: the port keeps cs8", "cs8" in tested.stty_settings())


@case("refused by this core", A_REFUSED_BUILD, builds=REFUSED_BUILDS)
def test_refused_by_the_core(tested, checks):
    result = tested.run("jixin_watch", "")
    checks.equal("status (killed by SIGILL)", result.status, SIGILL_STATUS)
    checks.equal("stdout", result.out, "")


# The kernel's count of FP instructions it emulated, every process's; and
# the task flag it sets on a process's first FP instruction (PF_USED_MATH,
# in /proc/PID/stat's ninth field), which exec clears.
DEBUGFS = "/sys/kernel/debug"
FP_EMULATED = f"{DEBUGFS}/mips/fpuemustats/emulated"
USED_MATH = 0x2000
# Only a MIPS kernel counts; debugfs is mounted for the case where it is
# not and the user may (root), and unmounted again.
MOUNT_DEBUGFS = (f"case $(uname -m) in mips*) grep -q ' {DEBUGFS} debugfs ' /proc/mounts || "
                 f"{{ mount -t debugfs debugfs {DEBUGFS} && echo mounted; }} 2>/dev/null;; esac")
NO_COUNT = (f"this board's kernel counts no emulated floating-point instructions (no {FP_EMULATED}: "
            "it is not a MIPS kernel with the FPU emulator, or debugfs is not mounted and this user cannot mount it)")


@case("no floating-point instruction, even emulated", FPU_EMULATED, builds=EVERY_BUILD)
def test_no_floating_point(tested, checks):
    # Many routers' kernels have no FPU emulator: there a single FP
    # instruction is SIGILL. A kernel that emulates them counts them. The
    # board's shell may be hard-float itself (on Debian's MIPS, its reads of
    # the counter and its sleep emulate some), so the count over two seconds
    # while a program waits mid-run is held to the count over the same two
    # seconds with nothing else running. A hard-float awk, where the board
    # has one, shows that both checks see FP code.
    mounted = tested.board.run(MOUNT_DEBUGFS, timeout=STOPPED_AFTER).out.strip() == b"mounted"
    try:
        if tested.board.run(f"[ -r {FP_EMULATED} ]", timeout=STOPPED_AFTER).status != 0:
            pytest.skip(f"not run: {NO_COUNT}")
        check_no_floating_point(tested, checks)
    finally:
        if mounted:
            tested.board.run(f"umount {DEBUGFS}", timeout=STOPPED_AFTER)


def check_no_floating_point(tested, checks):
    window = f"read a < {FP_EMULATED}; sleep 2; read b < {FP_EMULATED}; echo $((b - a))"
    flags = "read -r s < /proc/$pid/stat; set -- $s; echo $9"

    def mid_run(command, started_after):
        result = tested.board.run(f"{command} >/dev/null 2>&1 & pid=$!; sleep {started_after}; {window}; {flags}; "
                                  "kill $pid; wait $pid", timeout=STOPPED_AFTER)
        counted, task_flags = (int(word) for word in result.out.split())
        return counted, task_flags

    idle = int(tested.board.run(window, timeout=STOPPED_AFTER).out)
    # The watch is in its silent windows; the reboot, after its 3-second
    # throw-away step and its first frame, in its reply waits.
    for program, args, started_after in (("jixin_watch", f"{tested.port} 115200 8 0 0", 4),
                                         ("jixin_reboot", f"{tested.port} 9600 8 0 0", 2.5)):
        counted, task_flags = mid_run(f"{tested.program(program)} {args}", started_after)
        checks.equal(f"FP instructions emulated in 2 s with {program} waiting mid-run, beyond the shell's own",
                     counted - idle, 0)
        checks.holds(f"{program}'s task flags 0x{task_flags:x}: no FP instruction seen", not task_flags & USED_MATH)
    counted, task_flags = mid_run("awk 'BEGIN { x = 1.5 * 3; system(\"sleep 5\") }'", 1)
    if tested.board.facts.fpu_emulated:
        # The emulated board's busybox is Debian's hard-float code.
        checks.holds(f"busybox's hard-float awk: FP instructions seen (task flags 0x{task_flags:x})",
                     bool(task_flags & USED_MATH))
    elif not task_flags & USED_MATH:
        checks.figure("this board's awk is soft-float too: no program here shows the counter moving")
    checks.figure(f"the shell's own reads and sleep emulate {idle} FP instructions in 2 s; the programs none")


def children_cpu(err):
    """The program's own standard error, and its CPU seconds from `times`."""
    lines = err.splitlines(keepends=True)
    match = TIMES.match("".join(lines[-1:]))
    if len(lines) < 2 or not match:
        return err, None
    return "".join(lines[:-2]), float(match.group(2)) + float(match.group(4)) + 60 * (
        int(match.group(1)) + int(match.group(3)))


def check_hang_up_end(checks, result, after, what, late=0.0):
    """A run whose port went away `after` seconds before its end, as the
    host saw it (`late`: the console's delay)."""
    err, cpu = children_cpu(result.err)
    checks.equal("stderr", err, "")
    checks.equal("status", result.status, 0)
    checks.holds(f"{what} ended {after:.2f} s after the unplug, not within a second", after <= 1.0 + late)
    # Spinning on the hung-up line for the second before its end would
    # cost about that second; the whole run that sleeps, 0.05 to 0.31 s on
    # an emulated core (the most with four boards and other tests on two
    # host cores).
    checks.holds(f"the run used {cpu} s of CPU", cpu is not None and cpu < 0.5)
    if cpu is not None:
        checks.figure(f"{what}: ended {1000 * after:.0f} ms after the unplug; the whole run used {cpu:.2f} s of CPU")


def replug_and_answer(tested, checks):
    """Plugs the device back and shows a new answered run on the same port."""
    plugged = tested.board.replug.plug()
    appeared = tested.board.wait_for_port()
    checks.figure(f"{tested.port} back {time.monotonic() - plugged:.2f} s after the plug (seen after {appeared:.2f} s)")
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0", ModuleScript(answer=1))
    check_answered(tested, checks, result)


@case("watch unplugged mid-window, then plugged back", UNPLUGGED)
def test_unplug_during_watch(tested, checks):
    # The kernel hangs the tty up: every window's read returns at once with
    # nothing, so the watch runs out its windows and says so.
    running = tested.board.start(f"{tested.program('jixin_watch')} {tested.port} 115200 8 0 0{TIMED}", ModuleScript())
    time.sleep(max(0.0, running.pending.sent_at + 5.4 - time.monotonic()))
    unplugged = tested.board.replug.unplug()
    result = tested.board.finish(running, timeout=10.0 + STOPPED_AFTER)
    checks.equal("stdout", result.out, CHECKING * 180 + OUTTIME)
    check_hang_up_end(checks, result, result.ended_at - unplugged, "watch", tested.board.delay.console)
    replug_and_answer(tested, checks)


@case("reboot unplugged in its reply wait, then plugged back", UNPLUGGED)
def test_unplug_during_reply_wait(tested, checks):
    # Unplugged a little after the first frame: the reply wait ends with
    # nothing, and each attempt left fails at once.
    running = tested.board.start(f"{tested.program('jixin_reboot')} {tested.port} 115200 8 0 0{TIMED}", ModuleScript())
    frame = running.module.wait_frame(30)
    checks.holds("the first frame never reached the module", frame is not None)
    if frame is None:
        tested.board.finish(running)
        return
    time.sleep(max(0.0, frame + 0.3 - time.monotonic()))
    unplugged = tested.board.replug.unplug()
    result = tested.board.finish(running, timeout=10.0 + STOPPED_AFTER)
    checks.equal("stdout", result.out, SEND_FAILED * 2)
    check_wire(tested, checks, result, FRAME)
    check_hang_up_end(checks, result, result.ended_at - unplugged, "reboot", tested.board.delay.console)
    replug_and_answer(tested, checks)


@case("gadget removed during a watch, then inserted again", GADGET)
def test_gadget_removed_during_watch(tested, checks):
    # Removing the gadget hangs the host's end up. rmmod waits until nobody
    # holds the gadget's end, so the module is not running, and it runs in
    # the background: in the foreground it would hold the console.
    gadget = tested.board.replug
    result = tested.board.run(f"(sleep 5.4; cat /proc/uptime >/tmp/.jixin-unplug; {gadget.remove()}) & "
                              f"{tested.program('jixin_watch')} {tested.port} 115200 8 0 0; s=$?; "
                              "cat /proc/uptime >/tmp/.jixin-end; "
                              "times >&2; exit $s", timeout=10.0 + STOPPED_AFTER)
    checks.equal("stdout", result.out, CHECKING * 180 + OUTTIME)
    # The board's clock, in 10 ms steps.
    clock = tested.board.run("cat /tmp/.jixin-unplug /tmp/.jixin-end").out.split()
    check_hang_up_end(checks, result, float(clock[2]) - float(clock[0]) if len(clock) >= 3 else 99,
                      f"watch ({gadget.remove()})")
    tested.board.run(gadget.insert())
    tested.board.wait_for_port()
    tested.board.wait_for_port(tested.board.module.device)
    test_watch_catches_bytes(tested, checks)


# (baud, data bits, parity code, stop-bit code): the settings a run leaves.
# Short characters only where the port's driver has them; the first is
# shown by every build.
SETTINGS = [
    (9600, 7, 1, 2),
    (19200, 8, 2, 0),
    (4800, 7, 0, 2),
    (57600, 8, 1, 0),
    (2400, 8, 3, 2),
    (115200, 8, 0, 0),
    (1200, 5, 2, 2),
    (38400, 6, 1, 0),
]


@pytest.mark.board_case(*[
    Case(f"settings {baud} {bits} {parity} {stop}", data_bits(bits), params=((baud, bits, parity, stop),),
         builds=EVERY_BUILD if (baud, bits, parity, stop) == SETTINGS[0] else FIRST_BUILD)
    for baud, bits, parity, stop in SETTINGS])
def test_settings(tested, checks, setting):
    baud, bits, parity, stop = setting
    result = tested.run("jixin_reboot", f"{tested.port} {baud} {bits} {parity} {stop}", ModuleScript(answer=1))
    check_answered(tested, checks, result)
    checks.equal("stderr", result.err, "")
    words = tested.stty_settings()
    checks.holds(f"speed {baud} in {sorted(words)}", f"{baud}" in words)
    checks.holds(f"cs{bits}", f"cs{bits}" in words)
    checks.holds("parenb" if parity in (1, 2) else "-parenb",
                 ("parenb" if parity in (1, 2) else "-parenb") in words)
    if parity == 1:
        checks.holds("parodd inpck -parmrk -ignpar", {"parodd", "inpck", "-parmrk", "-ignpar"} <= words)
    if parity == 2:
        checks.holds("-parodd inpck", {"-parodd", "inpck"} <= words)
    if parity == 0:
        checks.holds("-inpck", "-inpck" in words)
    checks.holds("cstopb" if stop == 2 else "-cstopb", ("cstopb" if stop == 2 else "-cstopb") in words)
    checks.holds(f"raw mode: missing {sorted(RAW_FLAGS - words)}", RAW_FLAGS <= words)
    checks.holds("min = 0, time = 30", {"min", "=", "0", "time", "30"} <= words)


# A distribution's board: the programs come as a package for dpkg, and the
# cases run as a user in dialout, as on a user's own board.
PACKAGE_FILES = ("/usr/bin/jixin_reboot", "/usr/bin/jixin_watch", "/usr/share/man/man1/jixin_reboot.1.gz",
                 "/usr/share/man/man1/jixin_watch.1.gz")
USER_IN_DIALOUT = distro.USER_IN_DIALOUT
USER_OUTSIDE_DIALOUT = "guest"


@case("installs with dpkg", A_PACKAGE, user="root", order=0)
def test_package_installs(tested, checks):
    arch = tested.board.run("dpkg --print-architecture").out.strip()
    deb = tested.board.facts.packages.get(arch)
    checks.holds(f"no package for the board's architecture {arch} (have {sorted(tested.board.facts.packages)})",
                 deb is not None)
    if deb is None:
        return
    transfer.upload(tested.board.shell, deb.read_bytes(), f"/tmp/{deb.name}", mode="644")
    result = tested.board.run(f"dpkg -i /tmp/{deb.name}")
    checks.equal("dpkg -i status", result.status, 0)
    checks.equal("dpkg -i errors", result.err, "")
    listed = tested.board.run("dpkg -L jixin-tools").out.split()
    for path in PACKAGE_FILES:
        checks.holds(f"dpkg -L lists no {path}", path in listed)
    checks.equal("found on the PATH", tested.board.run("command -v jixin_reboot; command -v jixin_watch").out,
                 "/usr/bin/jixin_reboot\n/usr/bin/jixin_watch\n")


@case("a user outside dialout cannot open the port", A_PACKAGE, user=USER_OUTSIDE_DIALOUT, order=2)
def test_user_outside_dialout(tested, checks):
    result = tested.run("jixin_reboot", f"{tested.port} 115200 8 0 0")
    checks.equal("stdout", result.out, open_failed_line(tested.port))
    checks.equal("status", result.status, 0)
    checks.equal("the tool's line", holders.access_hint(tested.board.shell, result.out),
                 f"the user {USER_OUTSIDE_DIALOUT} cannot open {tested.port} (crw-rw---- root dialout): add it to "
                 f"the group dialout with 'sudo usermod -aG dialout {USER_OUTSIDE_DIALOUT}', then log in again")
    # A port that is not there is no matter of rights.
    missing = tested.run("jixin_watch", f"{MISSING_PORT} 9600 8 0 0")
    checks.equal("no line for a missing port", holders.access_hint(tested.board.shell, missing.out), None)


@case("removes with dpkg", A_PACKAGE, user="root", order=2)
def test_package_removes(tested, checks):
    result = tested.board.run("dpkg -r jixin-tools")
    checks.equal("dpkg -r status", result.status, 0)
    left = tested.board.run(f"for f in {' '.join(PACKAGE_FILES)}; do [ -e $f ] && echo $f; done; "
                            "dpkg -s jixin-tools >/dev/null 2>&1 && echo installed; true")
    checks.equal("left after dpkg -r", left.out, "")
