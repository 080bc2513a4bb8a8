#!/usr/bin/env python3
"""The emulated boards fail with a clear message, never a hang, when
something they need is missing, and one machine's failure leaves the
others to run. No board is booted here."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from fake_board import FakeBoard  # noqa: E402

import board_test
from boardlab import distro, emulator, images
from boardlab.board import Board, BoardFacts
from boardlab.errors import BoardError
from boardlab.machines import MACHINES

VEXPRESS = MACHINES["vexpress-a9"]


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
            apt._updated = True

        for lists_there in (False, True):
            updates = []
            with self.subTest(lists_there=lists_there), tempfile.TemporaryDirectory() as cache, \
                    mock.patch.object(images._Apt, "update", update):
                if lists_there:
                    stale = Path(cache) / "apt" / "lists" / "deb.debian.org_dists_bookworm_main_binary-armhf_Packages"
                    stale.parent.mkdir(parents=True)
                    stale.write_text("")
                with self.assertRaisesRegex(BoardError, "cannot get no-such-package-for-jixin:armhf from "
                                                        "Debian's archive .*check the network") as raised:
                    images._download(Path(cache), "no-such-package-for-jixin:armhf")
                self.assertNotIn("\n", str(raised.exception))
                self.assertEqual(updates, [Path(cache) / "apt"])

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
                with emulator.booted(images.Prepared(VEXPRESS, junk, junk, junk), "jixin_module_sim"):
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

    def console_said(self):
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
        err = io.StringIO()
        with mock.patch.object(emulator, "Emulator", FakeEmulator), mock.patch.object(emulator, "BOOT_SECONDS", 3), \
                contextlib.redirect_stderr(err):
            with emulator.booted(images.Prepared(self.MACHINE, "k", None, "i"), "/bin/true") as board:
                return board.shell.run("echo up").out, err.getvalue()

    def test_a_stalled_boot_is_tried_once_more_and_said(self):
        out, said = self.boot(self.STALLED, None)
        self.assertEqual(out, b"up\n")
        self.assertRegex(said, r"virt-arm64: the board did not boot: no shell prompt .* within 3 s.*"
                               "its console's log ends '\ufffd'; booting it once more")

    def test_a_board_that_never_boots_fails(self):
        with self.assertRaisesRegex(BoardError, "the board did not boot: no shell prompt"):
            self.boot(self.STALLED, self.STALLED)


class StoppedAnswering(unittest.TestCase):
    """A board that stops answering mid-run (an emulator that froze) is
    booted again, and the cases go on from the one it stopped in."""

    class Board:
        def __init__(self, boots):
            self.name, self.port, self.stopped_answering = "fake", "/dev/ttyFAKE", False
            boots.append(self)

        def last_words(self):
            return "'login: '"

    def run_all(self, reboots, freezes):
        """Runs cases a, b, c; case b freezes the board the first
        `freezes` times it runs. Returns (boots, cases run, result, output)."""
        boots, ran = [], []

        def case(name):
            def run(t, c):
                ran.append(name)
                if name == "b" and ran.count("b") <= freezes:
                    t.board.stopped_answering = True
                    raise BoardError("'b' did not finish within 240 s")
            return run

        @contextlib.contextmanager
        def open_board(again):
            self.assertEqual(again, bool(boots), "only a board that stopped is booted again")
            yield self.Board(boots)

        out = io.StringIO()
        with mock.patch.object(board_test.cli, "describe", return_value="(fake)"), \
                contextlib.redirect_stdout(out):
            result = board_test.run_all(open_board, reboots, lambda board: [("armel", n, case(n)) for n in "abc"])
        return len(boots), ran, result, out.getvalue()

    def test_the_board_is_booted_again_and_the_cases_go_on(self):
        boots, ran, result, out = self.run_all(reboots=1, freezes=1)
        self.assertEqual((boots, ran, result), (2, ["a", "b", "b", "c"], ("fake", 3, 0)))
        self.assertIn("STOP [armel] b: 'b' did not finish within 240 s\n    its console's last words: 'login: '", out)
        self.assertIn("fake booted again after it stopped answering", out)

    def test_a_board_that_stops_again_fails_the_cases_left(self):
        boots, ran, result, out = self.run_all(reboots=1, freezes=2)
        self.assertEqual((boots, ran, result), (2, ["a", "b", "b"], ("fake", 1, 2)))
        self.assertIn("board stopped answering: 2 cases left did not run", out)

    def test_a_real_board_is_not_booted_again(self):
        boots, ran, result, out = self.run_all(reboots=0, freezes=1)
        self.assertEqual((boots, ran, result), (1, ["a", "b"], ("fake", 1, 2)))


class CaseChoice(unittest.TestCase):
    def test_only_the_named_cases_run_with_every_build_they_run_with(self):
        board = Board(None, BoardFacts(name="fake", port="/dev/ttyS1",
                                       programs={"armel": "/opt/armel", "armhf": "/opt/armhf"}))
        runs = board_test.chosen(board_test.cases_for, {"usage line", "settings 9600 7 1 2"})(board)
        self.assertEqual([(build, name) for build, name, _ in runs],
                         [("armel", "usage line"), ("armel", "settings 9600 7 1 2"), ("armhf", "settings 9600 7 1 2")])

    def test_an_unknown_case_is_refused_before_any_board_is_reached(self):
        result = subprocess.run([sys.executable, board_test.__file__, "--case", "usage line", "--case", "no such",
                                 "--console", "/dev/ttyJIXIN9", "--loopback", "--port", "/dev/ttyS1"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no case named 'no such' (--list-cases lists them)", result.stderr)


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
            distro._accounts(tree)
            passwd, group, shadow = ((tree / "etc" / name).read_text().splitlines()
                                     for name in ("passwd", "group", "shadow"))
        self.assertIn("root:x:0:0:root:/root:/bin/sh", passwd)
        self.assertIn("jixin:x:1000:1000:jixin:/home/jixin:/bin/sh", passwd)
        self.assertIn("dialout:*:20:jixin", group)
        self.assertIn("guest:x:1001:", group)
        # Root and the users log in without a password; the system's accounts cannot.
        self.assertEqual([line.split(":")[:2] for line in shadow],
                         [["root", ""], ["daemon", "*"], ["jixin", ""], ["guest", ""]])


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


if __name__ == "__main__":
    unittest.main()
