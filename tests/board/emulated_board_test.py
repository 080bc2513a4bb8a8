#!/usr/bin/env python3
"""The emulated boards fail with a clear message, never a hang, when
something they need is missing, and leave nothing running behind them. No
board is booted here."""

import io
import os
import queue
import socket
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import emulated_board as eb

MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", "")
VEXPRESS = eb.MACHINES["vexpress-a9"]


def unbooted_board(socket_path):
    """A Board with no emulator behind it: a console that never answers."""
    board = eb.Board.__new__(eb.Board)
    board.module_sim = MODULE_SIM
    board.socket = socket_path
    board._lines = queue.Queue()
    board._log = []
    board._qemu = mock.Mock(stdin=io.BytesIO())
    return board


class Failures(unittest.TestCase):
    def test_missing_emulator_is_named(self):
        for machine in (VEXPRESS, eb.MACHINES["virt-arm64"]):
            with self.subTest(machine.name), mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
                with self.assertRaisesRegex(eb.BoardError, f"{machine.qemu[0]} is not installed"):
                    eb.Board(eb.Prepared(machine, "kernel", "dtb", "initrd"), MODULE_SIM)

    def test_missing_package_is_named(self):
        with tempfile.TemporaryDirectory() as cache:
            with self.assertRaisesRegex(eb.BoardError, "no-such-package-for-jixin"):
                eb._download(Path(cache), "no-such-package-for-jixin:armhf")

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
            with self.assertRaisesRegex(eb.BoardError, "jixin_reboot is missing"):
                eb.prepare(build, VEXPRESS, {b: missing for b in VEXPRESS.builds})

    @unittest.skipUnless(MODULE_SIM, "JIXIN_MODULE_SIM not set")
    def test_module_that_cannot_connect_is_reported_at_once(self):
        board = unbooted_board("/nonexistent/module.sock")
        started = time.monotonic()
        with self.assertRaisesRegex(eb.BoardError, "did not connect to /nonexistent/module.sock"):
            board._start_module(eb.ModuleScript())
        self.assertLess(time.monotonic() - started, 5)

    @unittest.skipUnless(MODULE_SIM, "JIXIN_MODULE_SIM not set")
    def test_command_that_times_out_stops_its_module(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "module.sock")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as port:
                port.bind(path)
                port.listen(1)
                board = unbooted_board(path)
                started = []
                start_module = board._start_module
                board._start_module = lambda script: started.append(start_module(script)) or started[-1]
                with self.assertRaisesRegex(eb.BoardError, "did not finish within 0.5 s"):
                    board.run("jixin_watch", timeout=0.5)
                self.assertEqual(len(started), 1)
                self.assertIsNotNone(started[0].poll(), "the simulated module is still running")

    def test_emulator_that_stops_before_booting_is_reported(self):
        # A kernel that is not one: QEMU gives up, and the console's last
        # words come with the error instead of a wait for the boot timeout.
        with tempfile.TemporaryDirectory() as scratch:
            junk = Path(scratch) / "junk"
            junk.write_bytes(b"not a kernel")
            started = time.monotonic()
            with self.assertRaisesRegex(eb.BoardError, "did not boot"):
                eb.Board(eb.Prepared(VEXPRESS, junk, junk, junk), MODULE_SIM)
            self.assertLess(time.monotonic() - started, eb.BOOT_SECONDS)


if __name__ == "__main__":
    unittest.main()
