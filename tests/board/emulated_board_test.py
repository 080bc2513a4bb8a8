#!/usr/bin/env python3
"""The emulated board fails with a clear message, never a hang, when
something it needs is missing. No board is booted here."""

import os
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import emulated_board as eb

MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", "")


class Failures(unittest.TestCase):
    def test_missing_emulator_is_named(self):
        with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
            with self.assertRaisesRegex(eb.BoardError, "qemu-system-arm is not installed"):
                eb.Board("kernel", "dtb", "initrd", MODULE_SIM)

    def test_missing_package_is_named(self):
        with tempfile.TemporaryDirectory() as cache:
            with self.assertRaisesRegex(eb.BoardError, "no-such-package-for-jixin"):
                eb._download(Path(cache), "no-such-package-for-jixin:armhf")

    def test_missing_programs_are_named(self):
        with tempfile.TemporaryDirectory() as build:
            root = Path(build) / "board" / "root"
            for sub in ("bin", "boot", "usr/lib/linux-image-x"):
                (root / sub).mkdir(parents=True)
            for name in ("bin/busybox", "boot/vmlinuz-x", "usr/lib/linux-image-x/vexpress-v2p-ca9.dtb"):
                (root / name).write_bytes(b"")
            with self.assertRaisesRegex(eb.BoardError, "jixin_reboot is missing"):
                eb.prepare(build, Path(build) / "no-programs")

    @unittest.skipUnless(MODULE_SIM, "JIXIN_MODULE_SIM not set")
    def test_module_that_cannot_connect_is_reported_at_once(self):
        board = eb.Board.__new__(eb.Board)  # no emulator behind it
        board.module_sim = MODULE_SIM
        board.socket = "/nonexistent/ttyAMA1.sock"
        started = time.monotonic()
        with self.assertRaisesRegex(eb.BoardError, "did not connect to /nonexistent/ttyAMA1.sock"):
            board._start_module(eb.ModuleScript())
        self.assertLess(time.monotonic() - started, 5)

    def test_emulator_that_stops_before_booting_is_reported(self):
        # A kernel that is not one: QEMU gives up, and the console's last
        # words come with the error instead of a wait for the boot timeout.
        with tempfile.TemporaryDirectory() as scratch:
            junk = Path(scratch) / "junk"
            junk.write_bytes(b"not a kernel")
            started = time.monotonic()
            with self.assertRaisesRegex(eb.BoardError, "did not boot"):
                eb.Board(junk, junk, junk, MODULE_SIM)
            self.assertLess(time.monotonic() - started, eb.BOOT_SECONDS)


if __name__ == "__main__":
    unittest.main()
