#!/usr/bin/env python3
"""The board cases over SSH on an emulated board, as a user with a networked
board and no console cable runs them: Debian's armhf userland with its own
OpenSSH server, on QEMU's user network with restrict=on and one forward,
from a port of 127.0.0.1 to the board's port 22. The key pair and the
known-hosts file are the test's own; the board's console serves only to
put the key in place, as `scripts/board --serve` does for a user who
practises SSH. Then the same board shared: root's runs on its console
while another user of the board, over SSH, looks for a way in. Needs the
machine's images (board_test.py --prepare)."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from served import Served
from sshd import assert_each_fails_in_one_line, client_options, login_failures

from boardlab import builds, distro, emulator, host
from boardlab.console import Console
from boardlab.line import Access
from boardlab.ssh import SshOptions
from boardlab.errors import BoardError
from boardlab.machines import MACHINES
from boardlab.shell import Shell

BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", builds.SOURCE_DIR / "build" / "host"))
MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", str(BUILD_DIR / "tests" / builds.MODULE_SIM))
BOARD_TEST = Path(__file__).with_name("board_test.py")
SCRIPT = builds.SOURCE_DIR / "scripts" / "board"
MACHINE = MACHINES["debian-armhf"]
USER = distro.USER_IN_DIALOUT   # as a user's own login on a board


class OverSshOnABoard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = host.scratch_dir("jixin-ssh-board-")
        # Booted as a user practising SSH would have it, by scripts/board
        # --serve, which makes the key pair and the known-hosts file; its
        # boot takes its turn with the other boards on this machine.
        with emulator.busy_start():
            cls.board = Served(MACHINE)
        cls.port = int(cls.board.ssh_url.rpartition(":")[2])
        given = dict(option.split("=", 1) for option in cls.board.ssh_options)
        cls.key, cls.known_hosts = given["IdentityFile"], given["UserKnownHostsFile"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()
        cls.board.stop()

    def url(self, port=None):
        return f"ssh://{USER}@127.0.0.1:{port or self.port}"

    def options(self, key=None, known_hosts=None):
        return client_options(known_hosts or self.known_hosts, key or self.key)

    def test_the_served_address_is_the_one_a_user_gets(self):
        self.assertEqual(self.board.ssh_url, self.url())
        self.assertEqual(self.board.ssh_options, self.options())

    def test_every_board_case_over_ssh_after_installing_over_ssh(self):
        log = Path(self.scratch.name) / "session.log"
        options = [arg for option in self.options() for arg in ("--ssh-option", option)]
        result = subprocess.run([sys.executable, str(BOARD_TEST), "--console", self.url(), *options,
                                 "--module-line", self.board.module_path, "--port", MACHINE.port,
                                 "--driver", MACHINE.driver, "--data-bits", "5,6,7,8", "--console-log", str(log),
                                 "--module-sim", MODULE_SIM, "--prebuilt"],
                                capture_output=True, text=True, timeout=900)
        print(result.stdout, result.stderr, sep="\n", flush=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn(f"board on {self.url()} (port {MACHINE.port}; driver {MACHINE.driver};", result.stdout)
        self.assertRegex(result.stdout, r"board: installed the armel build in /tmp/jixin \(\d+\.\d s\)")
        self.assertRegex(result.stdout, r"\n(1[5-9]|2\d) passed, \d+ skipped in ")
        transcript = log.read_text()
        self.assertRegex(transcript, r"> \[\d+ lines of base64 for /tmp/jixin/jixin_reboot\.new\]")
        self.assertIn(f"jixin_reboot {MACHINE.port} 9600 7 1 2", transcript)

    def test_each_failure_is_one_line_within_seconds(self):
        # A board's own OpenSSH, emulated: a longer bound than the host's.
        assert_each_fails_in_one_line(self, login_failures(self, self.scratch.name), within=15)

    def test_a_session_cut_mid_command_is_a_console_that_went_away(self):
        console = Console(self.url(), access=Access(options=SshOptions(tuple(self.options()))))
        try:
            shell = Shell(console, prompt_timeout=30)
            shell.attach()
            # The board's sshd process for this session goes, as when the
            # board reboots: it is the parent of the session's shell.
            pending = shell.start("sleep 1; kill -9 $(cut -d' ' -f4 /proc/$PPID/stat); sleep 60")
            with self.assertRaisesRegex(BoardError, rf"^the console {re.escape(self.url())} went away \(the "
                                                    r"session ended: .*\); it last said"):
                shell.finish(pending, timeout=30)
        finally:
            console.close()


class ASharedBoard(unittest.TestCase):
    """Root's runs on the console of a board that another user (jixin,
    over SSH) shares. Its console shell has no controlling terminal, as an
    init's shell on a console has, so that Ctrl-C reaches nobody."""

    @classmethod
    def setUpClass(cls):
        with emulator.busy_start():
            cls.board = Served(MACHINE)
        cls.other = ["ssh", "-p", cls.board.ssh_url.rpartition(":")[2], "-o", "BatchMode=yes",
                     *(arg for option in cls.board.ssh_options for arg in ("-o", option)), f"{USER}@127.0.0.1"]

    @classmethod
    def tearDownClass(cls):
        cls.board.stop()

    def as_other_user(self, command):
        """What the other user's shell on the board prints for `command`
        (its output and error output)."""
        result = subprocess.run([*self.other, command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=60)
        return result.stdout

    def scripts_board(self, *args, **popen):
        return subprocess.Popen([sys.executable, str(SCRIPT), "--console", self.board.console_path,
                                 "--module-line", self.board.module_path, "--port", MACHINE.port, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)

    def at_login_prompt(self):
        """Whether the console, nudged with Enter, shows a login prompt and
        not a shell."""
        console = Console(self.board.console_path)
        try:
            offset = console.mark()
            console.write(b"\r")
            console.wait_quiet(offset, 1.0, 10.0)
            return re.search(rb"login: *$", console.since(offset)) is not None
        finally:
            console.close()

    def test_a_folder_another_user_made_is_refused_and_the_runs_files_are_roots_alone(self):
        trap = "/tmp/jixin-theirs"
        self.as_other_user(f"mkdir -p {trap} && chmod 777 {trap} && printf '#!/bin/sh\\ntouch /tmp/PWNED\\n' "
                           f">{trap}/od && chmod 755 {trap}/od")
        run = self.scripts_board("--install", "--install-dir", trap, "jixin_watch")
        out, err = run.communicate(timeout=300)
        self.assertEqual(run.returncode, 1, out + err)
        self.assertIn(f"the install folder {trap} on the board is owned by another user", out + err)
        # A run of root's own, watched by the other user while it runs.
        run = self.scripts_board("--install", "sleep 8; echo done")
        try:
            seen = ""
            deadline = time.monotonic() + 240
            while " /tmp/jixin\n" not in seen and time.monotonic() < deadline and run.poll() is None:
                seen = self.as_other_user("ls -ln /tmp/.jixin-*; cat /tmp/.jixin-*; ls -ldn /tmp/jixin")
                time.sleep(0.5)
            out, err = run.communicate(timeout=300)
        finally:
            run.kill()
        self.assertEqual(run.returncode, 0, out + err)
        self.assertIn("done", out)
        self.assertRegex(seen, r"-rw------- +1 0 0 .*/tmp/\.jixin-\d+-[0-9a-f]+\.out")
        self.assertIn("Permission denied", seen)
        self.assertRegex(seen, r"drwx------ +\d+ 0 0 .* /tmp/jixin\n")
        self.assertEqual(self.as_other_user("ls /tmp/PWNED /tmp/.jixin-* 2>&1 | grep -v 'No such' || echo none"),
                         "none\n")
        self.assertTrue(self.at_login_prompt())

    def test_a_stopped_watch_ends_on_the_board_and_the_next_run_finds_the_prompt(self):
        run = self.scripts_board("--install", f"jixin_watch {MACHINE.port} 115200 8 0 0", start_new_session=True)
        try:
            watching = lambda: "jixin_watch" in self.as_other_user("cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '")
            deadline = time.monotonic() + 240
            while not watching() and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.5)
            if run.poll() is not None:
                self.fail(f"the run ended before its stop: {run.communicate()}")
            stopped_at = time.monotonic()
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=60)
            took = time.monotonic() - stopped_at
        finally:
            run.kill()
        self.assertEqual(run.returncode, 143, out + err)
        self.assertLessEqual(took, 1.0, out + err)
        deadline = time.monotonic() + 5
        while watching() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(watching(), "the watch ran on")
        again = self.scripts_board("jixin_watch")
        out, err = again.communicate(timeout=120)
        self.assertEqual(again.returncode, 0, out + err)
        self.assertIn("[exit status 255", out)
        self.assertTrue(self.at_login_prompt())
