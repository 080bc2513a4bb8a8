#!/usr/bin/env python3
"""The emulated boards fail with a clear message, never a hang, when
something they need is missing, and one machine's failure leaves the
others to run. No board is booted here."""

import contextlib
import fcntl
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from unittest import mock

import board_cases
import board_test
import conftest
import pytest
from boardlab import bringup, distro, emulator, images
from boardlab.board import CommandResult, Delays, Lines, reach
from boardlab.facts import BoardFacts
from boardlab.hostboard import FakeBoard
from boardlab.description import BoardDescription, Install
from boardlab.errors import BoardError, LineLost, LineRefused
from boardlab.machines import MACHINES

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


class Failures(unittest.TestCase):
    def test_missing_emulator_is_named(self):
        for machine in (VEXPRESS, MACHINES["virt-arm64"]):
            with self.subTest(machine.name), mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
                with self.assertRaisesRegex(BoardError, f"{machine.qemu[0]} is not installed"):
                    emulator.Emulator(images.Prepared(machine, "kernel", "dtb", "initrd"))

    def test_package_that_cannot_be_had_says_what_to_do(self):
        # With package lists of its own: fetched when there are none, and
        # fetched again when lists it has do not know the package.
        def update(apt):
            updates.append(apt.root)
            apt.updated = True

        for lists_there in (False, True):
            updates = []
            with self.subTest(lists_there=lists_there), tempfile.TemporaryDirectory() as cache, \
                    mock.patch.object(images.Apt, "update", update):
                if lists_there:
                    stale = Path(cache) / "apt" / "lists" / "deb.debian.org_dists_bookworm_main_binary-armhf_Packages"
                    stale.parent.mkdir(parents=True)
                    stale.write_text("")
                with self.assertRaisesRegex(BoardError, "cannot get no-such-package-for-jixin:armhf from "
                                                        "Debian's archive .*check the network") as raised:
                    images.download(Path(cache), "no-such-package-for-jixin:armhf")
                self.assertNotIn("\n", str(raised.exception))
                self.assertEqual(updates, [Path(cache) / "apt"])

    def test_a_package_of_two_architectures_is_downloaded_for_each(self):
        # busybox for the ARM boards and for the MIPS one: one must not
        # stand for the other.
        def download(apt, package, into):
            name, _, arch = package.partition(":")
            (into / f"{name}_1.0_{arch}.deb").write_text(arch)

        with tempfile.TemporaryDirectory() as cache, mock.patch.object(images.Apt, "download", download):
            for arch in ("mipsel", "armel", "mipsel"):
                with self.subTest(arch):
                    deb = images.download(Path(cache), f"busybox-static:{arch}")
                    self.assertEqual(deb.read_text(), arch)

    def test_missing_programs_are_named(self):
        with tempfile.TemporaryDirectory() as build:
            unpacked = Path(build) / "board" / "unpacked"
            files = {"linux-image-armmp_armhf": ("boot/vmlinuz-x", "usr/lib/linux-image-x/vexpress-v2p-ca9.dtb"),
                     "busybox-static_armel": ("bin/busybox",)}
            for package, names in files.items():
                for name in names + (".complete",):
                    (unpacked / package / name).parent.mkdir(parents=True, exist_ok=True)
                    (unpacked / package / name).write_bytes(b"")
            missing = Path(build) / "no-programs"
            with self.assertRaisesRegex(BoardError, "jixin_reboot is missing"):
                images.prepare(build, VEXPRESS, {b: missing for b in VEXPRESS.builds})

    def test_emulator_that_stops_before_booting_is_reported(self):
        # A kernel that is not one: QEMU gives up, and its last words come
        # with the error instead of a wait for the boot timeout.
        with tempfile.TemporaryDirectory() as scratch:
            junk = Path(scratch) / "junk"
            junk.write_bytes(b"not a kernel")
            started = time.monotonic()
            with self.assertRaisesRegex(BoardError, "(did not boot|stopped before the board booted)"):
                with booted(images.Prepared(VEXPRESS, junk, junk, junk)):
                    pass
            self.assertLess(time.monotonic() - started, 30)

    def test_one_machine_that_cannot_be_prepared_leaves_the_others(self):
        def prepare(build_dir, machine):
            if machine.name == "orangepi-pc":
                raise BoardError("cannot get linux-image-armmp:armhf from Debian's archive")

        err = io.StringIO()
        with mock.patch.object(images, "build_machine_programs"), mock.patch.object(images, "prepare", prepare), \
                mock.patch.object(board_test.builds, "packages"), \
                contextlib.redirect_stdout(io.StringIO()) as out, contextlib.redirect_stderr(err):
            board_test.prepare_all("build")
        self.assertIn("orangepi-pc cannot be prepared: cannot get linux-image-armmp", err.getvalue())
        self.assertEqual(out.getvalue().count("prepared "), len(MACHINES) - 1)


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


class Booting(unittest.TestCase):
    STALLED = "printf '\\262'; exec cat >/dev/null"
    MACHINE = MACHINES["virt-arm64"]

    def boot(self, *boots):
        FakeEmulator.boots = list(boots)
        prepared = images.Prepared(self.MACHINE, "k", None, "i")
        with mock.patch.object(emulator, "Emulator", FakeEmulator), mock.patch.object(emulator, "BOOT_SECONDS", 3), \
                self.assertLogs("boardlab", "WARNING") as said, \
                bringup.Session(lambda after_loss: booted(prepared)) as session:
            return (session.board().shell.run("echo up").out,
                    "\n".join(record.getMessage() for record in said.records))

    def test_a_stalled_boot_is_tried_once_more_and_said(self):
        out, said = self.boot(self.STALLED, None)
        self.assertEqual(out, b"up\n")
        self.assertRegex(said, r"virt-arm64: the board did not boot: no shell prompt .* within 3 s.*"
                               "its console's log ends '\ufffd'; booting it once more")

    def test_a_board_that_never_boots_fails(self):
        with self.assertRaisesRegex(BoardError, "the board did not boot: no shell prompt"):
            self.boot(self.STALLED, self.STALLED)

    def test_boards_take_turns_to_boot_and_let_go_once_up(self):
        lock = Path(tempfile.mkdtemp(prefix="jixin-turn-")) / "busy-start.lock"
        self.addCleanup(lambda: (lock.unlink(missing_ok=True), lock.parent.rmdir()))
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
        described = BoardDescription(machine=self.MACHINE.name)
        with mock.patch.dict(os.environ, {emulator.BUSY_START_LOCK_VARIABLE: str(lock)}), \
                mock.patch.object(emulator, "Emulator", Booting), \
                mock.patch.object(images, "prepare", return_value=images.Prepared(self.MACHINE, "k", None, "i")), \
                mock.patch.object(bringup, "check_port"):
            with bringup.open_board(described, "/bin/true", "build", build_first=False, install_missing=False) as board:
                self.assertEqual(board.shell.run("echo up").out, b"up\n")
                self.assertEqual((turn_held, held()), ([True], False), "held while it boots, free once it is up")


class BusyConsole(unittest.TestCase):
    """A lab's exporter that still serves a run that was killed says the
    console is in use, or drops the next connection, until it lets go."""

    def reaching(self, failures):
        tries = []

        @contextlib.contextmanager
        def reach():
            tries.append(time.monotonic())
            if len(tries) <= len(failures):
                raise failures[len(tries) - 1]
            yield "board"
        return reach, tries

    def test_a_console_in_use_is_waited_for_and_nothing_else_is(self):
        busy = LineRefused("the console rfc2217://lab:4001 is in use by another client", busy=True)
        dropped = BoardError("cannot reach the console rfc2217://lab:4001: Broken pipe")
        unplugged = LineRefused("the console rfc2217://lab:4001 has no device behind it")
        with mock.patch.object(bringup.time, "sleep"):
            reach, tries = self.reaching([busy, dropped, busy])
            with bringup.reach_when_free(reach) as board:
                self.assertEqual((board, len(tries)), ("board", 4))
            for failure in (unplugged, dropped):
                reach, tries = self.reaching([failure])
                with self.subTest(str(failure)), self.assertRaises(BoardError), bringup.reach_when_free(reach):
                    pass
                self.assertEqual(len(tries), 1)
            with mock.patch.object(bringup, "BUSY_LINE_WAIT", 0.0):
                reach, tries = self.reaching([busy] * 3)
                with self.assertRaises(LineRefused), bringup.reach_when_free(reach):
                    pass


class LostWhileMadeReady(unittest.TestCase):
    def test_a_board_reached_then_lost_during_its_install_is_said_so(self):
        # Not "could not be reached": it was, and went away mid-install.
        gone = "the console rfc2217://lab:4001 went away (connection lost: the exporter closed the connection)"
        described = BoardDescription(machine="virt-arm64", install=Install(always=True, build="armel"))
        with mock.patch.object(bringup, "check_port"), \
                mock.patch.object(bringup.install, "install", side_effect=LineLost(gone)), \
                self.assertRaises(LineLost) as raised:
            bringup.make_ready(None, described, None, build_first=False, install_missing=False)
        self.assertEqual(raised.exception.during, "the install of the armel build")

        @contextlib.contextmanager
        def open_board(after_loss):
            raise raised.exception
            yield
        with bringup.Session(open_board) as session, self.assertRaises(LineLost):
            session.board()
        self.assertEqual(session.lost, f"the board was lost during the install of the armel build: {gone}")


class StoppedAnswering(unittest.TestCase):
    """A board that stops answering mid-run (an emulator that froze) is
    booted again, and the cases go on from the one it stopped in; once it
    cannot be, every case left is said not run, with why."""

    class Board:
        def __init__(self, boots):
            self.name, self.port, self.stopped_answering = "fake", "/dev/ttyFAKE", False
            boots.append(self)

        def last_output(self):
            return "'login: '"

    def run_cases(self, reboots, freezes, boot_again_fails=False, line_lost=False):
        """Runs cases a, b, c; case b freezes the board (or loses its line,
        with `line_lost`) the first `freezes` times it runs. Returns (boots,
        cases run, each case's outcome and message, output)."""
        boots, ran, outcomes = [], [], {}

        def case(name):
            def run():
                ran.append(name)
                if name == "b" and ran.count("b") <= freezes:
                    if line_lost:
                        raise LineLost("the console rfc2217://127.0.0.1:4001 went away (connection lost: "
                                       "connection failed (reader thread died)); it last said nothing")
                    boots[-1].stopped_answering = True
                    raise BoardError("'b' did not finish within 240 s")
            return run

        @contextlib.contextmanager
        def open_board(after_loss):
            self.assertEqual(after_loss, bool(boots), "only a board that stopped is booted again")
            if after_loss and boot_again_fails:
                raise BoardError("the power-cycle command 'false' failed (exit status 1): it said nothing")
            yield self.Board(boots)

        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(conftest.present, "describe", return_value="(fake)"), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            lab = conftest.Lab(BoardDescription(machine="virt-arm64"), None, open_board, reboots)
            for name in "abc":
                lab.running = f"board_cases.py::test_{name}"
                try:
                    lab.run_case(name, "armel", None, case(name), board_cases.Checks())
                    outcomes[name] = ("passed", "")
                except (pytest.fail.Exception, pytest.skip.Exception) as outcome:
                    kind = "failed" if isinstance(outcome, pytest.fail.Exception) else "not run"
                    outcomes[name] = (kind, outcome.msg)
        return len(boots), ran, outcomes, out.getvalue() + err.getvalue(), lab

    def test_the_board_is_booted_again_and_the_cases_go_on(self):
        boots, ran, outcomes, out, lab = self.run_cases(reboots=1, freezes=1)
        self.assertEqual((boots, ran), (2, ["a", "b", "b", "c"]))
        self.assertEqual({name: kind for name, (kind, _) in outcomes.items()},
                         {"a": "passed", "b": "passed", "c": "passed"})
        self.assertIn("STOP [armel] b: 'b' did not finish within 240 s\n", out)
        self.assertIn("fake booted again after it stopped answering", out)
        self.assertIsNone(lab.lost)

    def test_every_case_left_is_said_not_run_with_why(self):
        frozen, lost = "'b' did not finish within 240 s", "the console rfc2217://127.0.0.1:4001 went away"
        cases = [("a board that stops again", dict(reboots=1, freezes=2), 2, frozen,
                  "not run: the board stopped answering during 'b'"),
                 ("a real board without --power-cycle", dict(reboots=0, freezes=1), 1, frozen,
                  "not run: the board stopped answering during 'b'"),
                 ("a power cycle that fails", dict(reboots=1, freezes=1, boot_again_fails=True), 1, frozen,
                  "not run: the board could not be booted again: the power-cycle command 'false' failed "
                  "(exit status 1): it said nothing"),
                 # An exporter or an SSH session gone mid-run: the lab's
                 # failure, not the programs'.
                 ("a line that went away", dict(reboots=0, freezes=1, line_lost=True), 1, lost,
                  "not run: the board was lost (a line to it went away) during 'b'")]
        for what, how, boots_made, stopped, not_run in cases:
            with self.subTest(what):
                boots, ran, outcomes, out, lab = self.run_cases(**how)
                self.assertEqual(boots, boots_made)
                self.assertEqual(outcomes["a"], ("passed", ""))
                self.assertEqual(outcomes["b"][0], "failed")
                self.assertIn(stopped, outcomes["b"][1])
                self.assertEqual(outcomes["c"], ("not run", not_run))
                self.assertNotIn("c", ran)
                self.assertTrue(lab.lost)
                # The case it stopped in is the lab's error, not a failure.
                self.assertEqual(list(lab.errors), ["board_cases.py::test_b"])
                self.assertIn(stopped, lab.errors["board_cases.py::test_b"])

    def test_the_junit_file_shows_the_labs_failures_as_errors(self):
        # A case that failed as the board was lost, and one that never got
        # a result (an interruption in the middle of it).
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "results.xml"
            path.write_text(
                '<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="fake" errors="0" failures="1" '
                'skipped="1" tests="3"><testcase classname="tests.board.board_cases" name="test_a[armel]"/>'
                '<testcase classname="tests.board.board_cases" name="test_b[armel]"><failure message="m">m</failure>'
                '</testcase><testcase classname="tests.board.board_cases" name="test_c[armel]"><skipped '
                'message="not run"/></testcase></testsuite></testsuites>')
            conftest.mark_errors(path, {"tests/board/board_cases.py::test_b[armel]": "the console went away",
                                        "tests/board/board_cases.py::test_d[armel]": "interrupted"})
            suite = ElementTree.parse(path).getroot().find("testsuite")
            self.assertEqual({name: suite.get(name) for name in ("errors", "failures", "skipped", "tests")},
                             {"errors": "2", "failures": "0", "skipped": "1", "tests": "4"})
            verdicts = {case.get("name"): [(child.tag, child.get("message")) for child in case]
                        for case in suite.iter("testcase")}
            self.assertEqual(verdicts, {"test_a[armel]": [], "test_b[armel]": [("error", "the console went away")],
                                        "test_c[armel]": [("skipped", "not run")],
                                        "test_d[armel]": [("error", "interrupted")]})
            self.assertEqual(suite.findall("testcase")[-1].get("classname"), "tests.board.board_cases")


class DrainWait(unittest.TestCase):
    """A drain wait that lasts the always-busy driver's whole budget names
    the option for such a driver; any other wrong time does not."""

    class Board:
        facts = BoardFacts(name="a board", port="/dev/ttyUSB0")
        delay = Delays(0.0, 0.0)
        module = mock.Mock(device="/dev/ttyUSB1")

        def __init__(self, seconds):
            self.result = CommandResult("jixin reboot success 1.\n", "", 0, 3.0 + seconds, board_cases.FRAME, [3.0])

        def run(self, command, script=None, settings=None, timeout=240.0):
            return self.result

    def test_the_hint_comes_with_the_always_busy_bound_only(self):
        for frame_to_end, failures in [(1.05, []), (2.61, ["--line-status always-busy"]), (1.9, ["1.90 s, expected"])]:
            with self.subTest(frame_to_end=frame_to_end):
                board = self.Board(frame_to_end)
                checks = board_cases.Checks(on_figure=lambda text: None)
                board_cases.test_drain_wait(board_cases.BuildOnBoard(lambda: board, "armel", "/dev/ttyUSB0"), checks)
                self.assertEqual(len(checks.failures), len(failures), checks.failures)
                for failure, said in zip(checks.failures, failures):
                    self.assertIn(said, failure)
                    self.assertEqual(said == "--line-status always-busy", "always-busy" in failure)


class FrozenBoard(unittest.TestCase):
    def test_a_board_that_freezes_is_noticed_soon_after_the_runs_latest_end(self):
        # A jixin_reboot that freezes the board's shell, as a frozen kernel
        # would: the case's own bound, not the generic 240 s, says so.
        with tempfile.TemporaryDirectory() as scratch:
            program = Path(scratch) / "jixin_reboot"
            program.write_text("#!/bin/sh\n[ \"$(cat /proc/$PPID/comm)\" = busybox ] && kill -STOP $PPID\nsleep 300\n")
            program.chmod(0o755)
            with FakeBoard(tools=(str(program),)) as fake, \
                    mock.patch.object(board_cases, "STOPPED_AFTER", 2.0), \
                    reach(Lines(fake.console_path, prompt_timeout=10), BoardFacts(name="fake", port="/dev/ttyS1")) as board:
                tested = board_cases.BuildOnBoard(lambda: board, "installed", "/dev/ttyS1")
                started = time.monotonic()
                with self.assertRaisesRegex(BoardError, r"did not finish within 8.12 s .* the board said"):
                    tested.run("jixin_reboot", "/dev/ttyS1 115200 8 0 0")
                self.assertTrue(board.stopped_answering)
                # Three tries to interrupt it, five seconds each, follow.
                self.assertLess(time.monotonic() - started, 8.12 + 16.0)


    def test_a_run_on_a_board_that_freezes_is_the_labs_error_said_once(self):
        # The whole suite on a real board whose shell a jixin_reboot
        # freezes: status 3, the case an error with its one line (once, not
        # again as the context of another), the case left not run.
        with tempfile.TemporaryDirectory() as scratch:
            freezes = Path(scratch) / "jixin_reboot"
            freezes.write_text("#!/bin/sh\n[ \"$(cat /proc/$PPID/comm)\" = busybox ] && kill -STOP $PPID\n"
                               "sleep 300\n")
            usage = Path(scratch) / "jixin_watch"
            usage.write_text("#!/bin/sh\necho 'Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]'\n"
                             "exit 255\n")
            for program in (freezes, usage):
                program.chmod(0o755)
            junit = Path(scratch) / "results.xml"
            with FakeBoard(tools=(str(freezes), str(usage))) as fake:
                result = board_test_run("--console", fake.console_path, "--loopback", "--port", "/dev/null",
                                        "--allow-held-port", "--case", "reboot answered", "--case", "usage line",
                                        "--module-sim", "/bin/true", "--junit-xml", str(junit))
            suite = ElementTree.parse(junit).getroot().find("testsuite")
        said = "'jixin_reboot /dev/null 115200 8 0 0' did not finish within"
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"\nERROR \[installed\] reboot answered: {said} ")
        self.assertIn("skip [installed] usage line: not run: the board stopped answering during 'reboot answered'\n",
                      result.stdout)
        self.assertNotIn("During handling", result.stdout)
        self.assertEqual(result.stdout.count(said), 3, result.stdout)   # STOP, ERROR, pytest's own summary
        self.assertEqual((suite.get("errors"), suite.get("failures"), suite.get("skipped")), ("1", "0", "1"))


    def test_an_interrupted_run_is_status_130_and_an_error_in_the_junit_file(self):
        # Ctrl-C in the middle of a case: the case under way is the JUnit
        # error, so that a CI gating on the file does not pass the run.
        with tempfile.TemporaryDirectory() as scratch:
            started = Path(scratch) / "started"
            for name in ("jixin_reboot", "jixin_watch"):
                program = Path(scratch) / name
                program.write_text(f"#!/bin/sh\n: >{started}\nsleep 30\n")
                program.chmod(0o755)
            junit = Path(scratch) / "results.xml"
            with FakeBoard(tools=(str(Path(scratch) / "jixin_reboot"), str(Path(scratch) / "jixin_watch"))) as fake:
                run = subprocess.Popen([sys.executable, str(Path(board_cases.__file__).with_name("board_test.py")),
                                        "--console", fake.console_path, "--loopback", "--port", "/dev/null",
                                        "--allow-held-port", "--case", "usage line", "--case", "missing device",
                                        "--module-sim", "/bin/true", "--junit-xml", str(junit)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while not started.exists() and time.monotonic() < deadline and run.poll() is None:
                    time.sleep(0.1)
                run.send_signal(signal.SIGINT)
                out, err = run.communicate(timeout=120)
            suite = ElementTree.parse(junit).getroot().find("testsuite")
        self.assertEqual(run.returncode, 130, out + err)
        self.assertIn("board: interrupted (Ctrl-C): leaving the board as it was", out + err)
        self.assertNotIn("KeyboardInterrupt", out + err)
        # Every chosen case is in the file: the one under way the error,
        # the one not reached skipped with why.
        cases = {case.get("name"): case for case in suite.iter("testcase")}
        self.assertEqual((suite.get("errors"), suite.get("skipped"), suite.get("tests")), ("1", "1", "2"))
        self.assertEqual(cases["test_usage[installed]"].find("error").get("message"), conftest.interrupted("Ctrl-C"))
        self.assertEqual(cases["test_missing_device[installed]"].find("skipped").get("message"),
                         "not run: the run was stopped (Ctrl-C) before it")


def board_test_run(*args):
    return subprocess.run([sys.executable, str(Path(board_cases.__file__).with_name("board_test.py")), *args],
                          capture_output=True, text=True, timeout=120)


class CaseChoice(unittest.TestCase):
    def test_a_wrong_command_line_is_status_2_before_any_board_is_reached(self):
        for args, said in [(["--case", "usage line", "--case", "no such", "--console", "/dev/ttyJIXIN9",
                             "--loopback", "--port", "/dev/ttyS1"], "no case named 'no such' (--list-cases lists them)"),
                           (["--machine", "raspi0", "--driver", "serial"],
                            "--driver describe a real board's port: an emulated machine's are known"),
                           (["--machine", "raspi0", "--no-such-option"], "unrecognized arguments: --no-such-option"),
                           # scripts/board's module option: not an abbreviation of --line-status here.
                           (["--machine", "raspi0", "--line", "115200,8,none,1"],
                            "unrecognized arguments: --line 115200,8,none,1"),
                           # An abbreviation of ours is not taken for it by pytest.
                           (["--console", "/dev/ttyJIXIN9", "--module-l", "rfc2217://lab:4002", "--port", "/dev/ttyS1"],
                            "unrecognized arguments: --module-l (did you mean --module-line?)"),
                           (["--machine", "raspi0", "--prompt-timeout", "-5"],
                            "argument --prompt-timeout: a time above 0 s is needed, not -5"),
                           (["--machine", "raspi0", "--prompt-timeout", "0"],
                            "argument --prompt-timeout: a time above 0 s is needed, not 0")]:
            with self.subTest(args=args):
                result = board_test_run(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                # One line in this command's words, after its usage: not
                # pytest's usage, its ini file and root directory.
                self.assertTrue(result.stderr.endswith(f"board_test.py: error: {said}\n"), result.stderr)
                self.assertNotIn("rootdir", result.stderr)
                self.assertNotIn("[file_or_dir]", result.stderr)

    def test_only_the_named_cases_run_with_every_build_they_run_with(self):
        result = board_test_run("--machine", "raspi0", "--case", "usage line", "--case", "settings 9600 7 1 2",
                                "--case", "refused by this core", "--collect-only")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(re.findall(r"::(test_\S+)", result.stdout),
                         ["test_usage[armel]", "test_settings[armel-9600-7-1-2]", "test_settings[armel-glibc-9600-7-1-2]",
                          "test_refused_by_the_core[armhf]"])

    def test_chosen_cases_that_do_not_apply_are_said_and_the_run_is_no_success(self):
        # Neither applies to a board with no package and no USB gadget: no
        # board is booted, each is named with what it needs, and the status
        # is 5, neither a pass nor a failure of the programs.
        with tempfile.TemporaryDirectory() as scratch:
            junit = Path(scratch) / "results.xml"
            result = board_test_run("--machine", "vexpress-a9", "--case", "installs with dpkg",
                                    "--case", "gadget removed during a watch, then inserted again", "--prebuilt",
                                    "--junit-xml", str(junit))
            suite = ElementTree.parse(junit).getroot().find("testsuite")
        self.assertEqual(result.returncode, 5, result.stdout + result.stderr)
        # A CI that gates on the file does not pass a run that tested
        # nothing: the first chosen case is the error that says so.
        self.assertEqual((suite.get("errors"), suite.get("skipped"), suite.get("tests")), ("1", "1", "2"))
        self.assertEqual(suite.find("testcase").find("error").get("message"), conftest.NONE_RAN)
        self.assertIn("skip [none] installs with dpkg: not run: it needs a board whose programs come as a package "
                      "for dpkg\n", result.stdout)
        self.assertIn("skip [none] gadget removed during a watch, then inserted again: not run: it needs a module on "
                      "the module line and a USB gadget port", result.stdout)
        self.assertIn("2 skipped", result.stdout)
        self.assertIn("board: no chosen case ran: none applies to this board", result.stderr)
        self.assertNotIn("vexpress-a9 (booted", result.stdout)

    def test_a_real_boards_kernel_is_asked_whether_it_counts_emulated_fp_instructions(self):
        # A real MIPS board might count them: the case is chosen, then asks
        # the board. This one (the host, saying it is MIPS) counts none, and
        # its user cannot mount debugfs: the case says so, not run.
        with tempfile.TemporaryDirectory() as scratch:
            tools = {"uname": "#!/bin/sh\necho mips\n",
                     "mount": f"#!/bin/sh\necho \"$*\" >>{scratch}/mounts\necho 'mount: permission denied' >&2\n"
                              "exit 32\n",
                     "jixin_watch": "#!/bin/sh\necho 'Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] "
                                    "[StopBits]'\nexit 255\n", "jixin_reboot": "#!/bin/sh\nexit 255\n"}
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
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"skip [installed] no floating-point instruction, even emulated: not run: {board_cases.NO_COUNT}\n",
                      result.stdout)
        self.assertEqual(mounts, "-t debugfs debugfs /sys/kernel/debug\n")

    def test_a_board_that_cannot_be_reached_is_status_3_with_one_line(self):
        with tempfile.TemporaryDirectory() as scratch:
            junit = Path(scratch) / "results.xml"
            result = board_test_run("--console", "/dev/ttyJIXIN9", "--loopback", "--port", "/dev/ttyS1",
                                    "--module-sim", "/bin/true", "--case", "usage line", "--case", "missing device",
                                    "--junit-xml", str(junit))
            suite = ElementTree.parse(junit).getroot().find("testsuite")
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "board: no such device on the host: /dev/ttyJIXIN9\n")
        why = "the board could not be reached: no such device on the host: /dev/ttyJIXIN9"
        # The first chosen case carries the lab's error; the rest were not run.
        self.assertIn(f"ERROR [installed] usage line: {why}\n", result.stdout)
        self.assertIn(f"skip [installed] missing device: not run: {why}\n", result.stdout)
        self.assertEqual((suite.get("errors"), suite.get("failures"), suite.get("skipped")), ("1", "0", "1"))
        self.assertEqual(suite.find("testcase/error").get("message"), why)

    def test_each_board_keeps_its_own_last_failures(self):
        # --lf on one board must not rerun another's failures.
        caches = {board_test.cache_dir("build", name) for name in
                  ("vexpress-a9", "board on rfc2217://127.0.0.1:4001", "board on rfc2217://127.0.0.1:4002",
                   "board on /dev/ttyUSB0")}
        self.assertEqual(len(caches), 4)
        for cache in caches:
            self.assertEqual(cache.parent, Path("build") / "board" / "pytest-cache")

    def test_each_case_says_what_it_needs_and_where_it_runs(self):
        listed = board_test_run("--list-cases").stdout
        self.assertIn("gadget removed during a watch, then inserted again\n    needs a module on the module line and "
                      "a USB gadget port the board can remove and insert again; runs on virt-arm64-acm\n", listed)
        self.assertIn("refused by this core\n    needs a core that cannot run one of the builds; runs on raspi0\n",
                      listed)


class DebianUserland(unittest.TestCase):
    def test_every_package_apt_would_install_is_named_with_version_and_architecture(self):
        class Apt:
            def simulate_install(self, packages, arch):
                return ("NOTE: This is only a simulation!\n"
                        "Inst libaudit-common (1:3.0.9-1 Debian:12.15/oldstable [all])\n"
                        "Inst libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf]) []\n"
                        "Conf libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf])\n")
        self.assertEqual(distro.package_names(Apt(), "armhf"),
                         [("libaudit-common", "1:3.0.9-1", "all"), ("libc6", "2.36-9+deb12u15", "armhf")])
        self.assertEqual(distro.deb_file("/d", "libaudit-common", "1:3.0.9-1", "all").name,
                         "libaudit-common_1%3a3.0.9-1_all.deb")

    def test_users_and_groups_as_base_passwd_and_useradd_leave_them(self):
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
        self.assertIn("root:x:0:0:root:/root:/bin/sh", passwd)
        self.assertIn("jixin:x:1000:1000:jixin:/home/jixin:/bin/sh", passwd)
        self.assertIn("dialout:*:20:jixin", group)
        self.assertIn("guest:x:1001:", group)
        # Root and the users log in without a password; the system's accounts cannot.
        self.assertEqual([line.split(":")[:2] for line in shadow],
                         [["root", ""], ["daemon", "*"], ["sshd", "*"], ["jixin", ""], ["guest", ""]])


class KernelModules(unittest.TestCase):
    def test_dependencies_come_first_and_once(self):
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            for name, depends in {"usb-common": [], "usbcore": ["usb-common"], "usbserial": ["usbcore"],
                                  "ftdi_sio": ["usbcore", "usbserial"], "cdc-acm": ["usbcore"]}.items():
                fake_module(root, name, depends)
            order = images.kernel_modules(root, ("ftdi_sio", "cdc_acm quirks=1"))
            self.assertEqual([(name, arguments) for name, _, arguments in order],
                             [("usb-common", ""), ("usbcore", ""), ("usbserial", ""), ("ftdi_sio", ""),
                              ("cdc_acm", "quirks=1")])
            with self.assertRaisesRegex(BoardError, "kernel module g_serial missing"):
                images.kernel_modules(root, ("g_serial",))
