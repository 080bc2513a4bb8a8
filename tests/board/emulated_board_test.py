#!/usr/bin/env python3
"""The emulated boards fail with a clear message, never a hang, when
something they need is missing, and one machine's failure leaves the
others to run. No board is booted here."""

import contextlib
import fcntl
import io
import json
import logging
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from unittest import mock

import board_cases
import board_test
import board_suite
import pytest
from fake_board import stand_in
from boardlab import bringup, distro, emulator, images
from boardlab.board import CommandResult, Delays, Lines, reach
from boardlab.facts import BoardFacts
from boardlab.hostboard import FakeBoard
from boardlab.description import BoardDescription, Install
from boardlab.errors import BoardError, LineLost, LineRefused
from boardlab.machines import MACHINES
from boardlab.programs import USAGE_STATUS


VEXPRESS = MACHINES["vexpress-a9"]


@contextlib.contextmanager
def booted(prepared):
    """The board on a prepared machine, brought up as a run brings one up
    (its port's check left out)."""
    with mock.patch.object(images, "prepare", return_value=prepared), mock.patch.object(bringup, "check_port"), \
            bringup.open_board(BoardDescription(machine=prepared.machine.name), "/bin/true", "build",
                               build_first=False, install_missing=False) as board:
        yield board


def fake_module(root, name, depends):
    path = root / "lib" / "modules" / "6.1.0-x" / "kernel" / "drivers" / f"{name}.ko"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x7fELF...\0license=GPL\0depends=" + ",".join(depends).encode() + b"\0name=x\0")


@pytest.mark.parametrize("machine", [VEXPRESS, MACHINES["virt-arm64"]], ids=lambda machine: machine.name)
def test_missing_emulator_is_named(machine):
    with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}), \
            pytest.raises(BoardError, match=f"{machine.qemu[0]} is not installed"):
        emulator.Emulator(images.Prepared(machine, "kernel", "dtb", "initrd"))


@pytest.mark.parametrize("lists_there", [False, True], ids=["no package lists", "stale package lists"])
def test_package_that_cannot_be_had_says_what_to_do(tmp_path, lists_there):
    # With package lists of its own: fetched when there are none, and
    # fetched again when lists it has do not know the package.
    updates = []

    def update(apt):
        updates.append(apt.root)
        apt.updated = True

    if lists_there:
        stale = tmp_path / "apt" / "lists" / "deb.debian.org_dists_bookworm_main_binary-armhf_Packages"
        stale.parent.mkdir(parents=True)
        stale.write_text("")
    with mock.patch.object(images.Apt, "update", update), \
            pytest.raises(BoardError, match="cannot get no-such-package-for-jixin:armhf from "
                                            "Debian's archive .*check the network") as raised:
        images.download(tmp_path, "no-such-package-for-jixin:armhf")
    assert "\n" not in str(raised.value)
    assert updates == [tmp_path / "apt"]


def test_a_package_of_two_architectures_is_downloaded_for_each():
    # busybox for the ARM boards and for the MIPS one: one must not
    # stand for the other.
    def download(apt, package, into):
        name, _, arch = package.partition(":")
        (into / f"{name}_1.0_{arch}.deb").write_text(arch)

    with tempfile.TemporaryDirectory() as cache, mock.patch.object(images.Apt, "download", download):
        for arch in ("mipsel", "armel", "mipsel"):
            deb = images.download(Path(cache), f"busybox-static:{arch}")
            assert deb.read_text() == arch


def test_missing_programs_are_named():
    with tempfile.TemporaryDirectory() as build:
        unpacked = Path(build) / "board" / "unpacked"
        files = {"linux-image-armmp_armhf": ("boot/vmlinuz-x", "usr/lib/linux-image-x/vexpress-v2p-ca9.dtb"),
                 "busybox-static_armel": ("bin/busybox",)}
        for package, names in files.items():
            for name in names + (".complete",):
                (unpacked / package / name).parent.mkdir(parents=True, exist_ok=True)
                (unpacked / package / name).write_bytes(b"")
        missing = Path(build) / "no-programs"
        with pytest.raises(BoardError, match="jixin_reboot is missing"):
            images.prepare(build, VEXPRESS, {b: missing for b in VEXPRESS.builds})


def test_emulator_that_stops_before_booting_is_reported():
    # A kernel that is not one: QEMU gives up, and its last words come
    # with the error instead of a wait for the boot timeout.
    with tempfile.TemporaryDirectory() as scratch:
        junk = Path(scratch) / "junk"
        junk.write_bytes(b"not a kernel")
        started = time.monotonic()
        with pytest.raises(BoardError, match="(did not boot|stopped before the board booted)"):
            with booted(images.Prepared(VEXPRESS, junk, junk, junk)):
                pass
        assert time.monotonic() - started < 30


def test_one_machine_that_cannot_be_prepared_leaves_the_others():
    def prepare(build_dir, machine):
        if machine.name == "orangepi-pc":
            raise BoardError("cannot get linux-image-armmp:armhf from Debian's archive")

    err = io.StringIO()
    with mock.patch.object(images, "build_machine_programs"), mock.patch.object(images, "prepare", prepare), \
            mock.patch.object(board_test.builds, "packages"), \
            contextlib.redirect_stdout(io.StringIO()) as out, contextlib.redirect_stderr(err):
        board_test.prepare_all("build")
    assert "orangepi-pc cannot be prepared: cannot get linux-image-armmp" in err.getvalue()
    assert out.getvalue().count("prepared ") == len(MACHINES) - 1


class FakeEmulator:
    """Stands for a booted machine: its console is a fake board's, which
    says only `boots[n]` on the n-th boot (None: a shell)."""

    boots = []

    def __init__(self, prepared):
        script = FakeEmulator.boots.pop(0)
        self.board = FakeBoard(script=script) if script else FakeBoard()
        self.console_path = self.module_path = self.board.console_path
        self.started = time.monotonic()

    def running(self):
        return True

    def console_output(self):
        return b"\xb2"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.board.close()


STALLED = "printf '\\262'; exec cat >/dev/null"
BOOTING = MACHINES["virt-arm64"]


def boot(caplog, *boots):
    """What the board booted in turn says, and the warnings on the way."""
    FakeEmulator.boots = list(boots)
    prepared = images.Prepared(BOOTING, "k", None, "i")
    with mock.patch.object(emulator, "Emulator", FakeEmulator), mock.patch.object(emulator, "BOOT_SECONDS", 3), \
            caplog.at_level(logging.WARNING, "boardlab"), \
            bringup.Session(lambda after_loss: booted(prepared)) as session:
        return (session.board().shell.run("echo up").out,
                "\n".join(record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING))


def test_a_stalled_boot_is_tried_once_more_and_said(caplog):
    out, said = boot(caplog, STALLED, None)
    assert out == b"up\n"
    assert re.search(r"virt-arm64: the board did not boot: no shell prompt .* within 3 s.*"
                     "its console's log ends '\ufffd'; booting it once more", said)


def test_a_board_that_never_boots_fails(caplog):
    with pytest.raises(BoardError, match="the board did not boot: no shell prompt"):
        boot(caplog, STALLED, STALLED)


def test_boards_take_turns_to_boot_and_let_go_once_up(tmp_path):
    lock = tmp_path / "busy-start.lock"
    turn_held = []

    def held():
        with open(lock, "a") as other:
            try:
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(other, fcntl.LOCK_UN)
            return False

    class Booting(FakeEmulator):
        def __init__(self, prepared):
            turn_held.append(held())
            super().__init__(prepared)

    FakeEmulator.boots = [None]
    described = BoardDescription(machine=BOOTING.name)
    with mock.patch.dict(os.environ, {emulator.BUSY_START_LOCK_VARIABLE: str(lock)}), \
            mock.patch.object(emulator, "Emulator", Booting), \
            mock.patch.object(images, "prepare", return_value=images.Prepared(BOOTING, "k", None, "i")), \
            mock.patch.object(bringup, "check_port"):
        with bringup.open_board(described, "/bin/true", "build", build_first=False, install_missing=False) as board:
            assert board.shell.run("echo up").out == b"up\n"
            assert (turn_held, held()) == ([True], False), "held while it boots, free once it is up"


# A lab's exporter that still serves a run that was killed says the
# console is in use, or drops the next connection, until it lets go.
def reaching(failures):
    tries = []

    @contextlib.contextmanager
    def reach():
        tries.append(time.monotonic())
        if len(tries) <= len(failures):
            raise failures[len(tries) - 1]
        yield "board"
    return reach, tries


def test_a_console_in_use_is_waited_for_and_nothing_else_is():
    busy = LineRefused("the console rfc2217://lab:4001 is in use by another client", busy=True)
    dropped = BoardError("cannot reach the console rfc2217://lab:4001: Broken pipe")
    unplugged = LineRefused("the console rfc2217://lab:4001 has no device behind it")
    with mock.patch.object(bringup.time, "sleep"):
        reach, tries = reaching([busy, dropped, busy])
        with bringup.reach_when_free(reach) as board:
            assert (board, len(tries)) == ("board", 4)
        for failure in (unplugged, dropped):
            reach, tries = reaching([failure])
            with pytest.raises(BoardError), bringup.reach_when_free(reach):
                pass
            assert len(tries) == 1, failure
        with mock.patch.object(bringup, "BUSY_LINE_WAIT", 0.0):
            reach, tries = reaching([busy] * 3)
            with pytest.raises(LineRefused), bringup.reach_when_free(reach):
                pass


def test_a_board_reached_then_lost_during_its_install_is_said_so():
    # Not "could not be reached": it was, and went away mid-install.
    gone = "the console rfc2217://lab:4001 went away (connection lost: the exporter closed the connection)"
    described = BoardDescription(machine="virt-arm64", install=Install(always=True, build="armel"))
    with mock.patch.object(bringup, "check_port"), \
            mock.patch.object(bringup.install, "install", side_effect=LineLost(gone)), \
            pytest.raises(LineLost) as raised:
        bringup.make_ready(mock.Mock(builds=()), described, None, build_first=False, install_missing=False)
    assert raised.value.during == "the install of the armel build"

    @contextlib.contextmanager
    def open_board(after_loss):
        raise raised.value
        yield
    with bringup.Session(open_board) as session, pytest.raises(LineLost):
        session.board()
    assert session.lost == f"the board was lost during the install of the armel build: {gone}"


# A lab whose board stops answering (or whose line goes away) in case b
# the first `freezes` times b runs: a pytest plugin that gives the suite a
# fake board, and three cases a, b and c, run by pytest as the suite is.
FAKE_LAB = """
import contextlib, json, os
import board_suite
from boardlab.description import BoardDescription, ConsoleAddress
from boardlab.errors import BoardError
from boardlab.facts import Origin, Programs
from boardlab.plan import plan

SCENARIO = json.loads(os.environ["JIXIN_FAKE_LAB"])


class Board:
    def __init__(self, facts):
        self.facts, self.name, self.stopped_answering, self.boot_seconds = facts, "fake", False, None
        self.program_files = []

    @property
    def builds(self):
        return self.facts.builds

    def last_output(self):
        return "'login: '"


def pytest_configure(config):
    # A real board that the tool sends the armel build to, or an emulated one.
    described = (BoardDescription(console=ConsoleAddress("/dev/null"), port="/dev/ttyS1", loopback=True)
                 if SCENARIO["installs"] else BoardDescription(machine="virt-arm64"))

    @contextlib.contextmanager
    def open_board(after_loss):
        with open(SCENARIO["log"], "a") as log:
            log.write("boot again\\n" if after_loss else "boot\\n")
        if after_loss and SCENARIO["boot_again_fails"]:
            raise BoardError("the power-cycle command 'false' failed (exit status 1): it said nothing")
        facts = plan(described).facts
        if SCENARIO["installs"]:
            facts.programs = {facts.builds[0]: Programs(Origin.SENT, "/tmp/jixin", "armel")}
        yield Board(facts)
    config.stash[board_suite.LAB] = board_suite.Lab(described, None, open_board, SCENARIO["reboots"])
"""
FAKE_CASES = """
import json, os
from board_cases import case
from boardlab.errors import BoardError, LineLost

SCENARIO = json.loads(os.environ["JIXIN_FAKE_LAB"])


def ran(name):
    with open(SCENARIO["log"], "a") as log:
        log.write(name + "\\n")
    with open(SCENARIO["log"]) as log:
        return log.read().split().count(name)


@case("a")
def test_a(tested, checks):
    ran("a")


@case("b")
def test_b(tested, checks):
    if ran("b") <= SCENARIO["freezes"]:
        if SCENARIO["line_lost"]:
            raise LineLost("the console rfc2217://127.0.0.1:4001 went away (connection lost: "
                           "connection failed (reader thread died)); it last said nothing")
        tested.board.stopped_answering = True
        raise BoardError("'b' did not finish within 240 s")


@case("c")
def test_c(tested, checks):
    ran("c")
"""


def run_fake_lab(scratch, reboots, freezes, boot_again_fails=False, line_lost=False, installs=False,
                 cases=FAKE_CASES):
    """Runs cases a, b and c (or `cases`) on the fake lab (with `installs`,
    a real board the armel build is sent to). Returns the boots and cases
    run in turn, the run, and the JUnit file's testsuite."""
    (scratch / "fakelab.py").write_text(FAKE_LAB)
    (scratch / "fake_cases.py").write_text(cases)
    (scratch / "log").touch()
    log, junit = scratch / "log", scratch / "results.xml"
    scenario = dict(log=str(log), reboots=reboots, freezes=freezes, boot_again_fails=boot_again_fails,
                    line_lost=line_lost, installs=installs)
    here = Path(__file__).resolve().parent
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "board_suite", "-p", "fakelab", "fake_cases.py", "-q",
                          "-s", "-p", "no:cacheprovider", f"--rootdir={scratch}", f"--junit-xml={junit}"],
                         cwd=scratch, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "JIXIN_FAKE_LAB": json.dumps(scenario),
                              "PYTHONPATH": os.pathsep.join(map(str, (here.parents[1], here, scratch)))})
    return log.read_text().split("\n")[:-1], run, ElementTree.parse(junit).getroot().find("testsuite")


def verdicts(suite):
    """Each testcase's verdict and its message ("" when it passed)."""
    return {case.get("name"): next(((child.tag, child.get("message")) for child in case
                                    if child.tag in ("failure", "error", "skipped")), ("passed", ""))
            for case in suite.iter("testcase")}


def test_a_board_that_stops_answering_is_booted_again_and_the_cases_go_on(tmp_path):
    # Case b runs again, from its start, on the board booted again.
    turns, run, suite = run_fake_lab(tmp_path, reboots=1, freezes=1)
    assert run.returncode == 0, run.stdout + run.stderr
    assert turns == ["boot", "a", "b", "boot again", "b", "c"]
    assert {name: verdict for name, (verdict, _) in verdicts(suite).items()} == \
        {"test_a[arm64]": "passed", "test_b[arm64]": "passed", "test_c[arm64]": "passed"}
    assert "STOP [arm64] b: 'b' did not finish within 240 s\n" in run.stdout
    assert "fake booted again after it stopped answering" in run.stdout
    assert "ok   [arm64] b (" in run.stdout


FROZEN, GONE = "'b' did not finish within 240 s", "the console rfc2217://127.0.0.1:4001 went away"


@pytest.mark.parametrize("how, turns, stopped, not_run", [
    pytest.param(dict(reboots=1, freezes=2), ["boot", "a", "b", "boot again", "b"], FROZEN,
                 "not run: the board stopped answering during 'b'", id="a board that stops again"),
    pytest.param(dict(reboots=0, freezes=1), ["boot", "a", "b"], FROZEN,
                 "not run: the board stopped answering during 'b'", id="a real board without --power-cycle"),
    pytest.param(dict(reboots=1, freezes=1, boot_again_fails=True), ["boot", "a", "b", "boot again"], FROZEN,
                 "not run: the board could not be booted again: the power-cycle command 'false' failed "
                 "(exit status 1): it said nothing", id="a power cycle that fails"),
    # An exporter or an SSH session gone mid-run: the lab's failure, not
    # the programs'.
    pytest.param(dict(reboots=0, freezes=1, line_lost=True), ["boot", "a", "b"], GONE,
                 "not run: the board was lost (a line to it went away) during 'b'", id="a line that went away"),
])
def test_every_case_left_is_said_not_run_with_why(tmp_path, how, turns, stopped, not_run):
    made, run, suite = run_fake_lab(tmp_path, **how)
    assert run.returncode == 3, run.stdout + run.stderr
    assert made == turns
    found = verdicts(suite)
    assert found["test_a[arm64]"] == ("passed", "")
    # The case it stopped in is pytest's own error: its run again could
    # not be given a board.
    assert found["test_b[arm64]"][0] == "error"
    assert stopped in found["test_b[arm64]"][1]
    assert found["test_c[arm64]"] == ("skipped", not_run)
    assert f"ERROR [arm64] b: {stopped}" in run.stdout
    assert f"skip [arm64] c: {not_run}\n" in run.stdout


def test_every_line_of_a_case_names_the_build_the_tool_sent(tmp_path):
    # A real board given the armel build: its STOP, its ERROR and the case
    # left not run all say armel, as the case passed before them does.
    _, run, suite = run_fake_lab(tmp_path, reboots=1, freezes=1, boot_again_fails=True, installs=True)
    assert run.returncode == 3, run.stdout + run.stderr
    assert re.findall(r"^(?:ok  |STOP|ERROR|skip) \[(\w+)\] ([abc])\b", run.stdout, re.M) == \
        [("armel", "a"), ("armel", "b"), ("armel", "b"), ("armel", "c")]
    assert sorted(verdicts(suite)) == ["test_a[installed]", "test_b[installed]", "test_c[installed]"]


# A drain wait that lasts the always-busy driver's whole budget names the
# option for such a driver; any other wrong time does not.
class DrainBoard:
    facts = BoardFacts(name="a board", port="/dev/ttyUSB0")
    delay = Delays(0.0, 0.0)
    module = mock.Mock(device="/dev/ttyUSB1")

    def __init__(self, seconds):
        self.result = CommandResult("jixin reboot success 1.\n", "", 0, 3.0 + seconds, board_cases.FRAME, [3.0])

    def run(self, command, script=None, settings=None, timeout=240.0):
        return self.result


@pytest.mark.parametrize("frame_to_end, failures",
                         [(1.05, []), (2.61, ["--line-status always-busy"]), (1.9, ["1.90 s, expected"])])
def test_the_hint_comes_with_the_always_busy_bound_only(frame_to_end, failures):
    checks = board_cases.Checks(on_figure=lambda text: None)
    board_cases.test_drain_wait(board_cases.BuildOnBoard(DrainBoard(frame_to_end), "armel", "/dev/ttyUSB0"), checks)
    assert len(checks.failures) == len(failures), checks.failures
    for failure, said in zip(checks.failures, failures):
        assert said in failure
        assert (said == "--line-status always-busy") == ("always-busy" in failure)


def test_a_board_that_freezes_is_noticed_soon_after_the_runs_latest_end():
    # A jixin_reboot that freezes the board's shell, as a frozen kernel
    # would: the case's own bound, not the generic 240 s, says so.
    with tempfile.TemporaryDirectory() as scratch:
        program = Path(scratch) / "jixin_reboot"
        program.write_text("#!/bin/sh\n[ \"$(cat /proc/$PPID/comm)\" = busybox ] && kill -STOP $PPID\nsleep 300\n")
        program.chmod(0o755)
        with FakeBoard(tools=(str(program),)) as fake, \
                mock.patch.object(board_cases, "STOPPED_AFTER", 2.0), \
                reach(Lines(fake.console_path, prompt_timeout=10), BoardFacts(name="fake", port="/dev/ttyS1")) as board:
            tested = board_cases.BuildOnBoard(board, "installed", "/dev/ttyS1")
            started = time.monotonic()
            with pytest.raises(BoardError, match=r"did not finish within 8.12 s .* the board said"):
                tested.run("jixin_reboot", "/dev/ttyS1 115200 8 0 0")
            assert board.stopped_answering
            # Three tries to interrupt it, five seconds each, follow.
            assert time.monotonic() - started < 8.12 + 16.0


def test_a_run_on_a_board_that_freezes_is_the_labs_error_said_once():
    # The whole suite on a real board whose shell a jixin_reboot
    # freezes: status 3, the case an error with its one line (once, not
    # again as the context of another), the case left not run.
    with tempfile.TemporaryDirectory() as scratch:
        freezes = Path(scratch) / "jixin_reboot"
        freezes.write_text("#!/bin/sh\n[ \"$(cat /proc/$PPID/comm)\" = busybox ] && kill -STOP $PPID\n"
                           "sleep 300\n")
        usage = Path(scratch) / "jixin_watch"
        usage.write_text(stand_in())
        for program in (freezes, usage):
            program.chmod(0o755)
        junit = Path(scratch) / "results.xml"
        with FakeBoard(tools=(str(freezes), str(usage))) as fake:
            result = board_test_run("--console", fake.console_path, "--loopback", "--port", "/dev/null",
                                    "--allow-held-port", "--case", "reboot answered", "--case", "usage line",
                                    "--module-sim", "/bin/true", "--junit-xml", str(junit))
        suite = ElementTree.parse(junit).getroot().find("testsuite")
    said = "'jixin_reboot /dev/null 115200 8 0 0' did not finish within"
    assert result.returncode == 3, result.stdout + result.stderr
    assert re.search(rf"\nERROR \[installed\] reboot answered: {said} ", result.stdout)
    assert "skip [installed] usage line: not run: the board stopped answering during 'reboot answered'\n" in \
        result.stdout
    assert "During handling" not in result.stdout
    assert result.stdout.count(said) == 3, result.stdout   # STOP, ERROR, pytest's own summary
    assert (suite.get("errors"), suite.get("failures"), suite.get("skipped")) == ("1", "0", "1")


@contextlib.contextmanager
def a_run_that_holds_in(case_held, scratch):
    """The board suite on a board played on the host, with a wire for a
    module, running "usage line", "missing device" and "rate outside the
    table keeps the speed" in turn ("installs with dpkg" does not apply: it
    needs a package); the programs answer at once, but in `case_held` (its
    program's arguments) they run until stopped. Yields the run, once it
    holds there, and its JUnit file."""
    started = Path(scratch) / "started"
    for name in ("jixin_reboot", "jixin_watch"):
        program = Path(scratch) / name
        program.write_text(stand_in(f"case \"$*\" in {case_held}) : >{started}; sleep 30;; esac\n"))
        program.chmod(0o755)
    junit = Path(scratch) / "results.xml"
    with FakeBoard(tools=(str(Path(scratch) / "jixin_reboot"), str(Path(scratch) / "jixin_watch"))) as fake:
        run = subprocess.Popen([sys.executable, str(Path(board_cases.__file__).with_name("board_test.py")),
                                "--console", fake.console_path, "--loopback", "--port", "/dev/null",
                                "--allow-held-port", "--case", "usage line", "--case", "missing device",
                                "--case", "rate outside the table keeps the speed", "--case", "installs with dpkg",
                                "--module-sim", "/bin/true", "--junit-xml", str(junit)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not started.exists() and time.monotonic() < deadline and run.poll() is None:
                time.sleep(0.1)
            assert started.exists(), run.communicate()
            yield run, junit
        finally:
            run.kill()
            run.wait()


def test_an_interrupted_run_is_status_130_and_an_error_in_the_junit_file():
    # Ctrl-C in the middle of a case: the case under way is the JUnit
    # error, so that a CI gating on the file does not pass the run.
    with tempfile.TemporaryDirectory() as scratch, \
            a_run_that_holds_in(f"{board_cases.MISSING_PORT}*", scratch) as (run, junit):
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=120)
        suite = ElementTree.parse(junit).getroot().find("testsuite")
    found = verdicts(suite)
    assert run.returncode == 130, out + err
    assert "board: interrupted (Ctrl-C): leaving the board as it was" in out + err
    assert "KeyboardInterrupt" not in out + err
    # Every chosen case is in the file: the one that passed, the one under
    # way the error, the one not reached and the one that does not apply
    # skipped, each with why.
    assert (suite.get("errors"), suite.get("skipped"), suite.get("tests")) == ("1", "2", "4")
    assert found["test_usage[installed]"] == ("passed", "")
    verdict, message = found["test_missing_device[installed]"]
    assert verdict == "error" and board_suite.interrupted("Ctrl-C") in message
    assert found["test_rate_outside_table_keeps_speed[installed]"] == \
        ("skipped", "not run: the run was stopped (Ctrl-C) before it")
    assert found["test_package_installs[none]"] == \
        ("skipped", "not run: it needs a board whose programs come as a package for dpkg")
    assert "ERROR [installed] missing device: interrupted (Ctrl-C)" in out


def test_a_killed_run_leaves_every_case_it_finished_and_the_rest_not_finished():
    # SIGKILL, which no code sees: the file as the last case to end left it.
    with tempfile.TemporaryDirectory() as scratch, \
            a_run_that_holds_in(f"{board_cases.MISSING_PORT}*", scratch) as (run, junit):
        run.kill()
        run.wait()
        suite = ElementTree.parse(junit).getroot().find("testsuite")
        verdict = subprocess.run([sys.executable, "-m", "junitparser", "verify", str(junit)]).returncode
        left = [path.name for path in junit.parent.iterdir() if path.name.startswith(".")]
    assert verdicts(suite) == {"test_usage[installed]": ("passed", ""),
                               "test_missing_device[installed]": ("error", board_suite.NOT_FINISHED),
                               "test_rate_outside_table_keeps_speed[installed]": ("error", board_suite.NOT_FINISHED),
                               "test_package_installs[none]": ("error", board_suite.NOT_FINISHED)}
    assert (suite.get("errors"), suite.get("tests")) == ("3", "4")
    assert verdict != 0, "a consumer reads the killed run as passed"
    assert left == [], "the file's next version left beside it"


def board_test_run(*args):
    return subprocess.run([sys.executable, str(Path(board_cases.__file__).with_name("board_test.py")), *args],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("args, said", [
    (["--case", "usage line", "--case", "no such", "--console", "/dev/ttyJIXIN9", "--loopback", "--port", "/dev/ttyS1"],
     "no case named 'no such' (--list-cases lists them)"),
    (["--machine", "raspi0", "--driver", "serial"],
     "--driver describe a real board's port: an emulated machine's are known"),
    (["--machine", "raspi0", "--no-such-option"], "unrecognized arguments: --no-such-option"),
    # scripts/board's module option: not an abbreviation of --line-status here.
    (["--machine", "raspi0", "--line", "115200,8,none,1"], "unrecognized arguments: --line 115200,8,none,1"),
    # An abbreviation of ours is not taken for it by pytest.
    (["--console", "/dev/ttyJIXIN9", "--module-l", "rfc2217://lab:4002", "--port", "/dev/ttyS1"],
     "unrecognized arguments: --module-l (did you mean --module-line?)"),
    (["--machine", "raspi0", "--prompt-timeout", "-5"],
     "argument --prompt-timeout: a time above 0 s is needed, not -5"),
    (["--machine", "raspi0", "--prompt-timeout", "0"], "argument --prompt-timeout: a time above 0 s is needed, not 0"),
])
def test_a_wrong_command_line_is_status_2_before_any_board_is_reached(args, said):
    result = board_test_run(*args)
    assert result.returncode == 2, result.stdout + result.stderr
    # One line in this command's words, after its usage: not pytest's
    # usage, its ini file and root directory.
    assert result.stderr.endswith(f"board_test.py: error: {said}\n"), result.stderr
    assert "rootdir" not in result.stderr
    assert "[file_or_dir]" not in result.stderr


def test_cases_that_cannot_be_collected_are_the_suites_failure_not_a_stop(tmp_path):
    turns, run, suite = run_fake_lab(tmp_path, reboots=0, freezes=0, cases=FAKE_CASES + "\ndef test_d(:\n")
    assert run.returncode == 1, run.stdout + run.stderr
    assert "Ctrl-C" not in run.stdout + run.stderr and "Traceback" not in run.stderr, run.stdout + run.stderr
    assert verdicts(suite)["fake_cases"][0] == "error" and turns == []


def test_only_the_named_cases_run_with_every_build_they_run_with():
    result = board_test_run("--machine", "raspi0", "--case", "usage line", "--case", "settings 9600 7 1 2",
                            "--case", "refused by this core", "--collect-only")
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.findall(r"::(test_\S+)", result.stdout) == [
        "test_usage[armel]", "test_settings[armel-9600-7-1-2]", "test_settings[armel-glibc-9600-7-1-2]",
        "test_refused_by_the_core[armhf]"]


def test_chosen_cases_that_do_not_apply_are_said_and_the_run_is_no_success():
    # Neither applies to a board with no package and no USB gadget: no
    # board is booted, each is named with what it needs, and the status
    # is 5, neither a pass nor a failure of the programs.
    with tempfile.TemporaryDirectory() as scratch:
        junit = Path(scratch) / "results.xml"
        result = board_test_run("--machine", "vexpress-a9", "--case", "installs with dpkg",
                                "--case", "gadget removed during a watch, then inserted again", "--prebuilt",
                                "--junit-xml", str(junit))
        suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert result.returncode == 5, result.stdout + result.stderr
    # A CI that gates on the file does not pass a run that tested
    # nothing: the run itself is the error that says so.
    assert (suite.get("errors"), suite.get("skipped"), suite.get("tests")) == ("1", "2", "3")
    run = next(case for case in suite.iter("testcase") if case.get("name") == board_suite.RUN)
    assert board_suite.NONE_RAN in run.find("error").get("message")
    assert ("skip [none] installs with dpkg: not run: it needs a board whose programs come as a package "
            "for dpkg\n") in result.stdout
    assert ("skip [none] gadget removed during a watch, then inserted again: not run: it needs a module on "
            "the module line and a USB gadget port") in result.stdout
    assert "2 skipped" in result.stdout
    assert "board: no chosen case ran: none applies to this board" in result.stderr
    assert "vexpress-a9 (booted" not in result.stdout


def test_a_real_boards_kernel_is_asked_whether_it_counts_emulated_fp_instructions():
    # A real MIPS board might count them: the case is chosen, then asks
    # the board. This one (the host, saying it is MIPS) counts none, and
    # its user cannot mount debugfs: the case says so, not run.
    with tempfile.TemporaryDirectory() as scratch:
        tools = {"uname": "#!/bin/sh\necho mips\n",
                 "mount": f"#!/bin/sh\necho \"$*\" >>{scratch}/mounts\necho 'mount: permission denied' >&2\n"
                          "exit 32\n",
                 "jixin_watch": stand_in(), "jixin_reboot": f"#!/bin/sh\nexit {USAGE_STATUS}\n"}
        for name, text in tools.items():
            (Path(scratch) / name).write_text(text)
            (Path(scratch) / name).chmod(0o755)
        # Without grep the board cannot tell that debugfs is mounted, so
        # it tries, whatever this host has.
        with FakeBoard(tools=[str(Path(scratch) / name) for name in tools], without=("grep", "uname")) as fake:
            result = board_test_run("--console", fake.console_path, "--loopback", "--port", "/dev/null",
                                    "--allow-held-port", "--case", "usage line",
                                    "--case", "no floating-point instruction, even emulated",
                                    "--module-sim", "/bin/true")
        mounts = (Path(scratch) / "mounts").read_text()
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"skip [installed] no floating-point instruction, even emulated: not run: {board_cases.NO_COUNT}\n" in \
        result.stdout
    assert mounts == "-t debugfs debugfs /sys/kernel/debug\n"


def test_a_board_that_cannot_be_reached_is_status_3_with_one_line():
    with tempfile.TemporaryDirectory() as scratch:
        junit = Path(scratch) / "results.xml"
        result = board_test_run("--console", "/dev/ttyJIXIN9", "--loopback", "--port", "/dev/ttyS1",
                                "--module-sim", "/bin/true", "--case", "usage line", "--case", "missing device",
                                "--junit-xml", str(junit))
        suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert result.returncode == 3, result.stdout + result.stderr
    assert result.stderr == "board: no such device on the host: /dev/ttyJIXIN9\n"
    why = "the board could not be reached: no such device on the host: /dev/ttyJIXIN9"
    # The first chosen case carries the lab's error; the rest were not run.
    assert f"ERROR [installed] usage line: {why}\n" in result.stdout
    assert f"skip [installed] missing device: not run: {why}\n" in result.stdout
    assert (suite.get("errors"), suite.get("failures"), suite.get("skipped")) == ("1", "0", "1")
    # pytest's own error: the case's setup could not give it a board.
    assert suite.find("testcase/error").get("message") == f'failed on setup with "{why}"'


def test_each_board_keeps_its_own_last_failures():
    # --lf on one board must not rerun another's failures.
    caches = {board_test.cache_dir("build", name) for name in
              ("vexpress-a9", "board on rfc2217://127.0.0.1:4001", "board on rfc2217://127.0.0.1:4002",
               "board on /dev/ttyUSB0")}
    assert len(caches) == 4
    for cache in caches:
        assert cache.parent == Path("build") / "board" / "pytest-cache"


def test_each_case_says_what_it_needs_and_where_it_runs():
    listed = board_test_run("--list-cases").stdout
    assert ("gadget removed during a watch, then inserted again\n    needs a module on the module line and "
            "a USB gadget port the board can remove and insert again; runs on virt-arm64-acm\n") in listed
    assert "refused by this core\n    needs a core that cannot run one of the builds; runs on raspi0\n" in listed


def test_every_package_apt_would_install_is_named_with_version_and_architecture():
    class Apt:
        def simulate_install(self, packages, arch):
            return ("NOTE: This is only a simulation!\n"
                    "Inst libaudit-common (1:3.0.9-1 Debian:12.15/oldstable [all])\n"
                    "Inst libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf]) []\n"
                    "Conf libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf])\n")
    assert distro.package_names(Apt(), "armhf") == [("libaudit-common", "1:3.0.9-1", "all"),
                                                    ("libc6", "2.36-9+deb12u15", "armhf")]
    assert distro.deb_file("/d", "libaudit-common", "1:3.0.9-1", "all").name == "libaudit-common_1%3a3.0.9-1_all.deb"


def test_users_and_groups_as_base_passwd_and_useradd_leave_them():
    with tempfile.TemporaryDirectory() as root:
        tree = Path(root)
        masters = tree / "usr" / "share" / "base-passwd"
        masters.mkdir(parents=True)
        (masters / "passwd.master").write_text("root:*:0:0:root:/root:/bin/bash\n"
                                               "daemon:*:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n")
        (masters / "group.master").write_text("root:*:0:\ndialout:*:20:\n")
        distro.accounts(tree)
        passwd, group, shadow = ((tree / "etc" / name).read_text().splitlines()
                                 for name in ("passwd", "group", "shadow"))
    assert "root:x:0:0:root:/root:/bin/sh" in passwd
    assert "jixin:x:1000:1000:jixin:/home/jixin:/bin/sh" in passwd
    assert "dialout:*:20:jixin" in group
    assert "guest:x:1001:" in group
    # Root and the users log in without a password; the system's accounts cannot.
    assert [line.split(":")[:2] for line in shadow] == [["root", ""], ["daemon", "*"], ["sshd", "*"], ["jixin", ""],
                                                        ["guest", ""]]


def test_dependencies_come_first_and_once():
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        for name, depends in {"usb-common": [], "usbcore": ["usb-common"], "usbserial": ["usbcore"],
                              "ftdi_sio": ["usbcore", "usbserial"], "cdc-acm": ["usbcore"]}.items():
            fake_module(root, name, depends)
        order = images.kernel_modules(root, ("ftdi_sio", "cdc_acm quirks=1"))
        assert [(name, arguments) for name, _, arguments in order] == [
            ("usb-common", ""), ("usbcore", ""), ("usbserial", ""), ("ftdi_sio", ""), ("cdc_acm", "quirks=1")]
        with pytest.raises(BoardError, match="kernel module g_serial missing"):
            images.kernel_modules(root, ("g_serial",))
