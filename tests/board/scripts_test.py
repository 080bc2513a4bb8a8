#!/usr/bin/env python3
"""scripts/board as a user with a real board runs it: its console and
module line are an emulated machine's pseudo-terminals here, opened by
name like USB-serial adapters. Needs the machine's images (board_test.py
--prepare)."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

import emulated_board as eb
import serial_board as sb

BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", sb.SOURCE_DIR / "build" / "host"))
SCRIPT = sb.SOURCE_DIR / "scripts" / "board"
MACHINE = eb.MACHINES["virt-arm64"]


def board_script(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=300)


class RealBoardCommandLine(unittest.TestCase):
    def test_each_failure_is_one_line(self):
        cases = [(["--console", "/dev/ttyJIXIN9", "--module-line", "/dev/null", "--port", "/dev/ttyS1"], 1,
                  "board: no such device on the host: /dev/ttyJIXIN9\n"),
                 (["--console", "/dev/null", "--module-line", "/dev/null", "--port", "/dev/ttyS1"], 1,
                  "board: /dev/null is not a serial device\n"),
                 (["--console", "/dev/ttyJIXIN9"], 2, "--console needs --port"),
                 (["--console", "/dev/ttyJIXIN9", "--port", "/dev/ttyS1"], 2, "--console needs --module-line")]
        for args, status, said in cases:
            with self.subTest(args=args):
                result = board_script(*args, "true")
                self.assertEqual(result.returncode, status)
                self.assertIn(said, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr, said)

    def test_commands_on_a_board_over_two_serial_lines(self):
        with eb.Emulator(eb.prepare(BUILD_DIR, MACHINE)) as board:
            result = board_script("--console", f"{board.console_path}:115200", "--module-line", board.module_path,
                                  "--port", MACHINE.port, "--answer", "1",
                                  f"jixin_reboot {MACHINE.port} 9600 7 1 2", f"stty -a -F {MACHINE.port}")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"board: board on {board.console_path} (port {MACHINE.port}", result.stdout)
        self.assertIn(f"board$ jixin_reboot {MACHINE.port} 9600 7 1 2\njixin reboot success 1.\n"
                      "[exit status 0, ", result.stdout)
        self.assertIn("the module received: aa 04 00 13 02 c3 eb aa]", result.stdout)
        self.assertIn("speed 9600 baud", result.stdout)
        self.assertTrue(result.stdout.endswith("board: done\n"), result.stdout[-200:])


if __name__ == "__main__":
    unittest.main()
