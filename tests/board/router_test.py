#!/usr/bin/env python3
"""The way onto a router, on the emulated one: malta, a MIPS core with no
FPU, whose SSH server is Debian's dropbear with scp and no SFTP server, as
on OpenWrt. The guide's copy commands (docs/router.md) run as written, and
the board tool installs the programs for good over SSH; each time the
router starts from none on its PATH, and a new login finds them. Needs the machine's images
(board_test.py --prepare)."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from served import Served

from boardlab import builds, emulator, host
from boardlab.programs import PROGRAMS, USAGE_LINE as USAGE
from boardlab.machines import MACHINES

BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", builds.SOURCE_DIR / "build" / "host"))
SCRIPT = builds.SOURCE_DIR / "scripts" / "board"
GUIDE = builds.SOURCE_DIR / "docs" / "router.md"
MACHINE = MACHINES["malta"]
# Where the guide's router steps send the files.
GUIDE_ROUTER = "root@192.168.1.1"


def guide_block(holding):
    """The guide's one block of commands with `holding` in it, as written."""
    blocks = re.findall(r"```sh\n(.*?)```", GUIDE.read_text(), re.S)
    found = [block for block in blocks if holding in block]
    if len(found) != 1:
        raise AssertionError(f"{GUIDE} has {len(found)} blocks with {holding}, not one")
    return found[0]


class OntoARouter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = host.scratch_dir("jixin-router-")
        # The tarball a user downloads; the board boots meanwhile in turn.
        cls.tarball = builds.tarball(BUILD_DIR, "mipsel")
        with emulator.busy_start():
            cls.board = Served(MACHINE)
        cls.port = cls.board.ssh_url.rpartition(":")[2]
        # The guide's commands name the router as a user's is named: an
        # ssh configuration of the test's own (the wrappers below pass it)
        # says where that router is and how to check it and log in.
        config = Path(cls.scratch.name) / "ssh_config"
        config.write_text(f"Host {GUIDE_ROUTER.split('@')[1]}\n  HostName 127.0.0.1\n  Port {cls.port}\n"
                          + "".join(f"  {option.replace('=', ' ', 1)}\n" for option in cls.board.ssh_options)
                          + "  BatchMode yes\n")
        cls.wrappers = Path(cls.scratch.name) / "bin"
        cls.wrappers.mkdir()
        for tool in ("ssh", "scp"):
            wrapper = cls.wrappers / tool
            wrapper.write_text(f'#!/bin/sh\nexec {shutil.which(tool)} -F {config} "$@"\n')
            wrapper.chmod(0o755)
        cls.env = {**os.environ, "PATH": f"{cls.wrappers}:{os.environ['PATH']}"}
        # The first login, before any test copied anything.
        cls.as_shipped = cls.on_router(cls, "command -v jixin_reboot jixin_watch; ls /usr/bin | grep -c jixin_; true")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()
        cls.board.stop()

    def on_router(self, command):
        """`command` in a new login on the router, as root."""
        return subprocess.run(["ssh", GUIDE_ROUTER, command], capture_output=True, text=True, timeout=120,
                              env=self.env)

    def start_from_none(self):
        # After a test that installed them, the programs go again.
        removed = self.on_router("rm -f /usr/bin/jixin_reboot /usr/bin/jixin_watch; command -v jixin_reboot")
        self.assertEqual(removed.stdout, "", removed.stderr)

    def assert_installed_for_good(self, expected):
        """A new login runs both programs from its PATH: files of their own
        in /usr/bin, executable, and the ones expected."""
        for program in PROGRAMS:
            found = self.on_router(f"command -v {program}; [ -f /usr/bin/{program} ] && [ ! -L /usr/bin/{program} ] "
                                   f"&& ls -l /usr/bin/{program} | cut -c1-10; sha256sum /usr/bin/{program}; "
                                   f"{program}; echo status $?")
            self.assertEqual(found.stdout.splitlines()[:2], [f"/usr/bin/{program}", "-rwxr-xr-x"], found.stderr)
            self.assertEqual(found.stdout.splitlines()[2].split()[0], expected[program])
            self.assertTrue(found.stdout.endswith(f"{USAGE}status 255\n"), found.stdout)

    def test_the_router_starts_as_one_ships(self):
        # Neither program on its PATH, so the guide's check proves the copy.
        self.assertEqual(self.as_shipped.stdout, "0\n", self.as_shipped.stderr)

    def test_scp_needs_O_as_on_a_stock_router_with_no_sftp_server(self):
        # OpenSSH's scp speaks SFTP unless told -O; with -O, the old
        # protocol, the router's own scp takes the file.
        def scp(*args):
            return subprocess.run(["scp", *args, str(self.tarball), f"{GUIDE_ROUTER}:/tmp/copied"],
                                  capture_output=True, text=True, timeout=120,
                                  env=self.env)
        plain = scp()
        self.assertNotEqual(plain.returncode, 0)
        self.assertIn("Connection closed", plain.stderr)
        old_protocol = scp("-O")
        self.assertEqual(old_protocol.returncode, 0, old_protocol.stderr)
        copied = self.on_router("sha256sum /tmp/copied && rm /tmp/copied")
        self.assertEqual(copied.stdout.split()[0], sha256(self.tarball.read_bytes()))

    def test_the_readmes_copy_commands_as_written(self):
        self.start_from_none()
        download = Path(self.scratch.name) / "download"
        download.mkdir()
        shutil.copy2(self.tarball, download)
        commands = guide_block("scp -O")
        self.assertIn(self.tarball.name, commands)
        run = subprocess.run(["sh", "-ec", commands], cwd=download, capture_output=True, text=True, timeout=300,
                             env=self.env)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        unpacked = download / self.tarball.name.removesuffix(".tar.gz") / "usr" / "bin"
        self.assert_installed_for_good(
            {program: sha256((unpacked / program).read_bytes()) for program in PROGRAMS})
        # The guide's check, where its copy left the user: the same sums on
        # both ends, then the usage line from the router's PATH.
        check = subprocess.run(["sh", "-c", guide_block("sha256sum")], cwd=unpacked, capture_output=True, text=True,
                               timeout=120, env=self.env)
        sums = [line for line in check.stdout.splitlines() if line.endswith(tuple(PROGRAMS))]
        self.assertEqual(len(sums), 4, check.stdout + check.stderr)
        self.assertEqual(sums[:2], sums[2:])
        self.assertTrue(check.stdout.endswith(USAGE), check.stdout)

    def test_the_tool_installs_for_good_over_ssh(self):
        self.start_from_none()
        options = [arg for option in self.board.ssh_options for arg in ("--ssh-option", option)]
        result = subprocess.run([sys.executable, str(SCRIPT), "--console", self.board.ssh_url, *options,
                                 "--port", MACHINE.port, "--module-line", self.board.module_path,
                                 "--install", "--install-dir", "/usr/bin", "true"],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout + result.stderr, r"installed the mipsel build in /usr/bin \(\d+\.\d s\)")
        self.assert_installed_for_good(
            {program: sha256(builds.stripped("mipsel", program)) for program in PROGRAMS})


def sha256(data):
    return hashlib.sha256(data).hexdigest()


if __name__ == "__main__":
    unittest.main()
