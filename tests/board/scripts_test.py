#!/usr/bin/env python3
"""scripts/board and the board cases as a user with a real board runs them:
an emulated machine's console and module line stand for two USB-serial
adapters (its pseudo-terminals, opened by name), and for a lab's exporter
(Debian's ser2net serving them on 127.0.0.1 as RFC 2217 and as raw TCP).
One boot serves every test. Needs the machine's images (board_test.py
--prepare)."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from xml.etree import ElementTree

from ser2net import RAW, RFC2217, Ser2net
from served import Served

from boardlab import builds
from boardlab.machines import MACHINES

BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", builds.SOURCE_DIR / "build" / "host"))
MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", str(BUILD_DIR / "tests" / builds.MODULE_SIM))
SCRIPT = builds.SOURCE_DIR / "scripts" / "board"
BOARD_TEST = Path(__file__).with_name("board_test.py")
MACHINE = MACHINES["virt-arm64"]


def run(program, *args, timeout=300):
    return subprocess.run([sys.executable, str(program), *args], capture_output=True, text=True, timeout=timeout)


class RealBoardCommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = Served(MACHINE)

    @classmethod
    def tearDownClass(cls):
        status, said = cls.board.close()
        if (status, said) != (0, "board: powered off\n"):
            raise AssertionError(f"scripts/board --serve ended with {status}: {said!r}")

    def test_each_failure_is_one_line(self):
        cases = [(["--console", "/dev/ttyJIXIN9", "--module-line", "/dev/null", "--port", "/dev/ttyS1"], 1,
                  "board: no such device on the host: /dev/ttyJIXIN9\n"),
                 (["--console", "/dev/null", "--module-line", "/dev/null", "--port", "/dev/ttyS1"], 1,
                  "board: /dev/null is not a serial device\n"),
                 (["--console", "rfc2217://127.0.0.1:1", "--loopback", "--port", "/dev/ttyS1"], 1,
                  "board: cannot reach the console rfc2217://127.0.0.1:1: Connection refused\n"),
                 # Each line that cannot be reached is named.
                 (["--console", "/dev/ttyJIXIN9", "--module-line", "socket://127.0.0.1:1", "--port", "/dev/ttyS1"],
                  1, "board: no such device on the host: /dev/ttyJIXIN9; cannot reach the module line "
                     "socket://127.0.0.1:1: Connection refused\n"),
                 (["--console", self.board.console_path, "--module-line", "socket://127.0.0.1:1", "--port",
                   "/dev/ttyS1"], 1, "board: cannot reach the module line socket://127.0.0.1:1: Connection refused\n"),
                 (["--console", "/dev/ttyJIXIN9"], 2, "--console needs --port"),
                 (["--console", "/dev/ttyJIXIN9", "--port", "/dev/ttyS1"], 2, "--console needs --module-line")]
        for args, status, said in cases:
            with self.subTest(args=args):
                result = run(SCRIPT, *args, "true")
                self.assertEqual(result.returncode, status)
                self.assertIn(said, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr, said)

    def test_a_hostile_folder_lands_where_it_was_given_and_a_hostile_port_is_refused(self):
        # Values a shared lab's file or a user may give: nothing in them
        # runs on the board (as root), and a folder is exactly that folder.
        marker = "/tmp/PWNED"
        for folder in (f"/tmp/jx dir/$(touch {marker})", f"/tmp/jx`touch {marker}`;touch {marker}", "/tmp/jx'\"q"):
            with self.subTest(folder=folder):
                result = run(SCRIPT, "--console", self.board.console_path, "--loopback", "--port", MACHINE.port,
                             "--install", "--install-dir", folder, "command -v jixin_reboot", f"ls {marker}")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"board$ command -v jixin_reboot\n{folder}/jixin_reboot\n", result.stdout)
                self.assertIn(f"board: jixin_reboot is {folder}/jixin_reboot (the arm64 build, ", result.stdout)
                self.assertRegex(result.stdout, f"board\\$ ls {marker}\n.*No such file")
        result = run(SCRIPT, "--console", self.board.console_path, "--loopback", "--port",
                     f"{MACHINE.port};touch {marker}", "true")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(f"error: --port '{MACHINE.port};touch {marker}' is not a device path", result.stderr)
        result = run(SCRIPT, "--console", self.board.console_path, "--loopback", "--port", MACHINE.port,
                     f"ls {marker}")
        self.assertRegex(result.stdout, "No such file")

    def test_a_port_the_board_does_not_have_is_named(self):
        result = run(SCRIPT, "--console", self.board.console_path, "--loopback", "--port", "/dev/ttyJIXIN9", "true")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "board: no such port on the board: /dev/ttyJIXIN9 (after 10 s)\n"))

    def test_commands_on_a_board_over_two_serial_lines(self):
        result = run(SCRIPT, "--console", f"{self.board.console_path}:115200", "--module-line",
                     self.board.module_path, "--port", MACHINE.port, "--answer", "1",
                     f"jixin_reboot {MACHINE.port} 9600 7 1 2", f"stty -a -F {MACHINE.port}")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"board: board on {self.board.console_path} (port {MACHINE.port}", result.stdout)
        self.assertIn(f"board$ jixin_reboot {MACHINE.port} 9600 7 1 2\njixin reboot success 1.\n"
                      "[exit status 0, ", result.stdout)
        self.assertIn("the module received: aa 04 00 13 02 c3 eb aa]", result.stdout)
        self.assertIn("speed 9600 baud", result.stdout)
        self.assertTrue(result.stdout.endswith("board: done\n"), result.stdout[-200:])

    def test_a_getty_or_another_program_on_the_port_stops_the_commands(self):
        def board_script(*args):
            return run(SCRIPT, "--console", self.board.console_path, "--loopback", "--port", MACHINE.port, *args)

        def started(command):
            result = board_script("--allow-held-port", f"{command} >/dev/null 2>&1 & echo $!")
            self.assertEqual(result.returncode, 0, result.stderr)
            return int(re.search(r"\n(\d+)\n\[exit status 0", result.stdout).group(1))

        tty = MACHINE.port.rsplit("/", 1)[-1]
        for command, said in ((f"getty -L 115200 {tty} vt100 </dev/null", f"held by getty (pid {{}}): a login on the port "
                                                                 f"answers the module's bytes and takes the reply "
                                                                 f"away: systemctl disable --now serial-getty@{tty}"),
                              (f"sleep 300 <{MACHINE.port}", "held by sleep (pid {}): stop it")):
            with self.subTest(command):
                pid = started(command)
                try:
                    result = board_script("true")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertIn(f"board: {MACHINE.port} on the board is {said.format(pid)}", result.stderr)
                    self.assertIn("(--allow-held-port runs the commands anyway)", result.stderr)
                finally:
                    board_script("--allow-held-port", f"kill {pid}")

    def test_commands_through_raw_tcp(self):
        with Ser2net([(self.board.console_path, RAW), (self.board.module_path, RAW)]) as lab:
            result = run(SCRIPT, "--console", lab.url(0, "socket"), "--module-line", lab.url(1, "socket"),
                         "--port", MACHINE.port, "--answer", "1", f"jixin_reboot {MACHINE.port} 115200 8 0 0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"board: the module line {lab.url(1, 'socket')} is raw TCP: this tool cannot set",
                      result.stderr)
        self.assertIn("jixin reboot success 1.\n", result.stdout)
        self.assertIn("the module received: aa 04 00 13 02 c3 eb aa]", result.stdout)

    def test_the_board_cases_through_rfc2217_installing_over_the_network(self):
        # As in a lab: the programs go over the network console, and the
        # module sets each command's line through the exporter.
        with tempfile.TemporaryDirectory() as scratch, \
                Ser2net([(self.board.console_path, RFC2217), (self.board.module_path, RFC2217)]) as lab:
            log = Path(scratch) / "console.log"
            result = run(BOARD_TEST, "--console", lab.url(0), "--module-line", lab.url(1), "--port", MACHINE.port,
                         "--install", "--driver", MACHINE.driver, "--data-bits", "5,6,7,8",
                         "--console-log", str(log), "--module-sim", MODULE_SIM, "--prebuilt", "--steps", timeout=900)
            transcript = log.read_text()
        print(result.stdout, result.stderr, sep="\n", flush=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn("board: installed the arm64 build in /tmp/jixin", result.stdout)
        # One install time, as the step's own line says it.
        installed = re.search(r"installed the arm64 build in /tmp/jixin \(([\d.]+) s\)", result.stdout)
        step = re.search(r"install the arm64 build in /tmp/jixin: done in ([\d.]+) s", result.stdout + result.stderr)
        self.assertEqual(installed.group(1), step.group(1) if step else None)
        self.assertRegex(result.stdout, r"\n(1[5-9]|2\d) passed, \d+ skipped in [\d.]+s( \([\d:]+\))?\n$")
        self.assertRegex(transcript, r"> \[\d+ lines of base64 for /tmp/jixin/jixin_reboot\.new\]")
        self.assertIn(f"jixin_reboot {MACHINE.port} 9600 7 1 2", transcript)
        self.assertTrue(re.search(r"< JXS[0-9a-f]{8} 0 ", transcript), "no command's status came back")


    def test_a_run_stopped_mid_upload_leaves_the_board_ready_for_the_next(self):
        # The board's real shell, reading an upload when the run is
        # stopped (SIGTERM) or killed outright (SIGKILL): the next run
        # finds it at a prompt with no hand on it.
        for stop, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 143)):
            with self.subTest(stop.name), tempfile.TemporaryDirectory() as scratch:
                log = Path(scratch) / "console.log"
                junit = Path(scratch) / "results.xml"
                common = ["--console", self.board.console_path, "--loopback", "--port", MACHINE.port, "--case",
                          "usage line", "--module-sim", MODULE_SIM, "--prebuilt"]
                # Its output to a file: a pipe nobody reads would stop it.
                said = open(Path(scratch) / "said", "w+")
                stopped = subprocess.Popen([sys.executable, str(BOARD_TEST), *common, "--install", "--console-log",
                                            str(log), "--junit-xml", str(junit)], stdout=said,
                                           stderr=subprocess.STDOUT, text=True)
                deadline = time.monotonic() + 120
                while not (log.exists() and "lines of base64 for" in log.read_text()):
                    self.assertLess(time.monotonic(), deadline, "the upload never began")
                    if stopped.poll() is not None:
                        self.fail(f"the run ended before its stop: {Path(said.name).read_text()}")
                    time.sleep(0.05)
                stopped.send_signal(stop)
                stopped.wait(timeout=120)
                said.close()
                output = Path(said.name).read_text()
                self.assertEqual(stopped.returncode, status, output)
                # The file passes the case only if the run said it passed
                # before the stop (a fast machine's upload may end first).
                passed = "ok   [installed] usage line" in output
                print(f"{stop.name}: the case {'passed' if passed else 'did not end'} before the stop", flush=True)
                verdict = subprocess.run([sys.executable, "-m", "junitparser", "verify", str(junit)]).returncode
                self.assertEqual(verdict == 0, passed, junit.read_text())
                self.assertEqual(junit.stat().st_mode & 0o777, 0o600, "the report is its owner's alone")
                started = time.monotonic()
                result = run(BOARD_TEST, *common)
                print(f"{stop.name}: the next run took {time.monotonic() - started:.1f} s", flush=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("1 passed", result.stdout)

    def test_a_failing_case_in_junit_xml_as_a_labs_ci_reads_it(self):
        # A lab that names the wrong driver: that case fails, the other passes.
        with tempfile.TemporaryDirectory() as scratch:
            junit = Path(scratch) / "results.xml"
            result = run(BOARD_TEST, "--console", self.board.console_path, "--loopback", "--port", MACHINE.port,
                         "--driver", "no-such-driver", "--case", "port driver", "--case", "usage line",
                         "--module-sim", MODULE_SIM, "--prebuilt", "--junit-xml", str(junit))
            suite = ElementTree.parse(junit).getroot().find("testsuite")
        print(result.stdout, result.stderr, sep="\n", flush=True)
        self.assertEqual(result.returncode, 1)
        board = f"board on {self.board.console_path}"
        self.assertEqual((suite.get("name"), suite.get("tests"), suite.get("failures")), (board, "2", "1"))
        cases = {case.get("name"): case for case in suite.iter("testcase")}
        self.assertEqual(sorted(cases), ["test_port_driver[installed]", "test_usage[installed]"])
        failed, passed = cases["test_port_driver[installed]"], cases["test_usage[installed]"]
        self.assertIsNone(passed.find("failure"))
        self.assertGreater(float(failed.get("time")), 0)
        properties = {p.get("name"): p.get("value") for p in failed.iter("property")}
        self.assertEqual((properties["board"], properties["case"], properties["build"]),
                         (board, "port driver", "installed"))
        failure = failed.find("failure")
        self.assertEqual(failure.get("message").splitlines()[0], "driver: got 'serial', expected 'no-such-driver'")
        self.assertIn("the console's last words: ", failure.text)
