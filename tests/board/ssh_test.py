#!/usr/bin/env python3
"""Boards reached over SSH: a board's shell behind Debian's OpenSSH server on
127.0.0.1, reached by the system's ssh client as a user's networked board
is, and each way that fails. No board is booted here."""

import argparse
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import pytest
from ser2net import free_port
from fake_board import attached, stand_in
from sshd import Sshd, advice, assert_each_fails_in_one_line, keygen, login_failures

from boardlab import bringup, builds, options, ssh, transfer
from boardlab.programs import PROGRAMS, USAGE_LINE, USAGE_STATUS
from boardlab.console import Console
from boardlab.description import Login
from boardlab.line import Access
from boardlab.ssh import SshOptions
from boardlab.errors import BoardError, LineLost, UsageError

SCRIPT = builds.SOURCE_DIR / "scripts" / "board"


@unittest.skipUnless(os.path.exists("/usr/sbin/sshd"), "needs openssh-server (scripts/setup installs it)")
class OverSsh(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Sshd()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_commands_and_an_upload_go_over_one_session(self):
        data = os.urandom(300_000)
        logins = self.server.logged().count("Accepted publickey")
        with tempfile.TemporaryDirectory() as scratch:
            log = Path(scratch) / "console.log"
            with attached(self.server.url(), 20, access=Access(options=SshOptions(tuple(self.server.options()))),
                          log=(str(log), False)) as shell:
                self.assertEqual(shell.run("echo up; echo down >&2; exit 3").out, b"up\n")
                started = time.monotonic()
                transfer.upload(shell, data, f"{scratch}/program")
                took = time.monotonic() - started
                self.assertEqual(Path(f"{scratch}/program").read_bytes(), data)
                self.assertEqual(shell.run("uname -s").out, b"Linux\n")
            transcript = log.read_text()
        # At the network's speed, not a serial console's (26 s at 115200).
        self.assertLess(took, 10)
        self.assertRegex(transcript, r"> \[\d+ lines of base64 for .*/program\]")
        self.assertEqual(self.server.logged().count("Accepted publickey"), logins + 1, self.server.logged())

    def test_each_failure_is_one_line_that_names_the_host(self):
        server = self.server
        with tempfile.TemporaryDirectory() as scratch:
            other_key = keygen(Path(scratch) / "other_key")
            changed = Path(scratch) / "changed"
            changed.write_text(f"[127.0.0.1]:{server.port} {Path(f'{other_key}.pub').read_text()}")
            missing_key = Path(scratch) / "no-such-key"
            failures = login_failures(server, scratch) + [
                ("changed host key", server.url(), server.options(known_hosts=changed), None,
                 f"its host key has changed: check why, then mend the entry with "
                 f"'{advice(server.url(), server.options(known_hosts=changed))}' (it names the line of known_hosts)"),
                ("a key file that is not there", server.url(), server.options(key=missing_key), None,
                 f"the board refused the login: the key file {missing_key} is not there"),
                ("a password it does not take", server.url(), server.options(key=other_key), "not-the-password",
                 "the board refused the password")]
            assert_each_fails_in_one_line(self, failures, within=10)
        # A server that takes the connection and never answers.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        url = server.url(port=silent.getsockname()[1])
        # The time-out named is the one in force: the tool's own, or the user's.
        for given, seconds in (([], ssh.CONNECT_TIMEOUT), (["ConnectTimeout=3"], 3)):
            started = time.monotonic()
            with self.assertRaisesRegex(BoardError, f"^cannot reach the console {re.escape(url)}: no answer "
                                                    f"within {seconds} s$"):
                Console(url, access=Access(options=SshOptions(tuple(server.options() + given))))
            self.assertLess(time.monotonic() - started, seconds + 5)
        # The password went through SSH_ASKPASS, never on a command line.
        self.assertNotIn("not-the-password", " ".join(ssh.command(server.url(), (), "not-the-password")))

    def test_the_host_key_advice_is_the_command_that_mends_this_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            known_hosts = Path(scratch) / "known_hosts"
            known_hosts.write_text("")
            options = self.server.options(known_hosts=known_hosts)
            with self.assertRaises(BoardError) as raised:
                Console(self.server.url(), access=Access(options=SshOptions(tuple(options))))
            advised = re.search(r"connect once with '([^']+)'", str(raised.exception)).group(1)
            # What the user does with it: accept the key (here unasked).
            subprocess.run([*shlex.split(advised), "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
                            "true"], check=True, capture_output=True, timeout=30)
            Console(self.server.url(), access=Access(options=SshOptions(tuple(options)))).close()

    def test_the_users_own_choices_hold(self):
        # OpenSSH keeps the first value it is given: the user's options and
        # configuration file come before the tool's settings.
        with tempfile.TemporaryDirectory() as scratch:
            known_hosts = Path(scratch) / "known_hosts"
            known_hosts.write_text("")
            accept_new = self.server.options(known_hosts=known_hosts) + ["StrictHostKeyChecking=accept-new"]
            Console(self.server.url(), access=Access(options=SshOptions(tuple(accept_new)))).close()
            # The key is now known (hashed, as Debian's ssh_config asks).
            found = subprocess.run(["ssh-keygen", "-F", f"[127.0.0.1]:{self.server.port}", "-f", str(known_hosts)],
                                   capture_output=True, text=True)
            self.assertEqual(found.returncode, 0, known_hosts.read_text())
            # A lab's own ssh configuration, its board under a name of its own.
            config = Path(scratch) / "lab_config"
            config.write_text(f"Host lab-board-7\n  HostName 127.0.0.1\n  Port {self.server.port}\n"
                              f"  User {self.server.user}\n  ConnectTimeout 3\n" +
                              "".join(f"  {option.replace('=', ' ', 1)}\n" for option in self.server.options()))
            with attached("ssh://lab-board-7", 20, access=Access(options=SshOptions(config=str(config)))) as shell:
                self.assertEqual(shell.run("echo up").out, b"up\n")
            ours = ssh.command("ssh://lab-board-7", (), None, str(config))
            self.assertNotIn(f"ConnectTimeout={ssh.CONNECT_TIMEOUT}", ours)
            self.assertIn(f"ServerAliveInterval={ssh.KEEP_ALIVE_INTERVAL}", ours)

    def test_a_session_cut_mid_command_is_a_console_that_went_away(self):
        with attached(self.server.url(), 20, access=Access(options=SshOptions(tuple(self.server.options())))) as shell:
            pending = shell.start("echo working; sleep 30")
            time.sleep(1.0)
            for session in self.server.sessions():
                os.kill(session, signal.SIGKILL)
            started = time.monotonic()
            with self.assertRaisesRegex(BoardError, rf"^the console {re.escape(self.server.url())} went away "
                                                    r"\(the session ended: Connection to 127.0.0.1 closed.\); it "
                                                    r"last said") as raised:
                shell.finish(pending, timeout=20)
            self.assertLess(time.monotonic() - started, 5)
            # The board's words, not the echo of ours.
            self.assertNotIn("JX", str(raised.exception))

    def test_a_write_to_a_session_that_was_cut_says_why_it_went(self):
        # Not a bare "Broken pipe": the lab's failure, with ssh's reason.
        with attached(self.server.url(), 20, access=Access(options=SshOptions(tuple(self.server.options())))) as shell:
            for session in self.server.sessions():
                os.kill(session, signal.SIGKILL)
            with self.assertRaisesRegex(LineLost, rf"^the console {re.escape(self.server.url())} went away \(the "
                                                  r"session ended: "):
                for _ in range(50):
                    shell.console.write(b"echo still there\n")
                    time.sleep(0.1)

    def test_after_a_power_cycle_the_tool_waits_for_the_ssh_server(self):
        # A board whose SSH server comes up a few seconds after its power.
        self.server.stop()
        started = time.monotonic()
        coming = threading.Timer(3.0, self.server.start)
        coming.start()
        try:
            bringup.wait_for_console(self.server.url(), Access(options=SshOptions(tuple(self.server.options()))), 30.0)
        finally:
            coming.join()
        self.assertGreater(time.monotonic() - started, 3.0)
        with self.assertRaisesRegex(BoardError, "connection refused"):
            bringup.wait_for_console(self.server.url(port=free_port()), Access(options=SshOptions(tuple(self.server.options()))), 3.0)

    def test_scripts_board_runs_commands_over_ssh(self):
        for program in PROGRAMS:
            (self.server.bin / program).write_text(stand_in())
            (self.server.bin / program).chmod(0o755)
        options = [arg for option in self.server.options() for arg in ("--ssh-option", option)]
        result = subprocess.run([sys.executable, str(SCRIPT), "--console", self.server.url(), *options, "--loopback",
                                 "--port", "/dev/null", "--allow-held-port", "jixin_watch"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"board: board on {self.server.url()} (port /dev/null; a wire from TX to RX;", result.stdout)
        self.assertIn(f"board$ jixin_watch\n{USAGE_LINE}", result.stdout)
        self.assertIn(f"[exit status {USAGE_STATUS},", result.stdout)


def test_the_password_comes_from_the_login_a_file_or_the_environment():
    with tempfile.TemporaryDirectory() as scratch:
        file = Path(scratch) / "password"
        file.write_text("from-the-file\n")
        cases = [(["--login", "pi:on-the-line"], {}, ("pi", "on-the-line")),
                 (["--login", "pi", "--password-file", str(file)], {}, ("pi", "from-the-file")),
                 (["--login", "pi"], {"JIXIN_BOARD_PASSWORD": "from-the-environment"},
                  ("pi", "from-the-environment")),
                 (["--login", "pi"], {}, ("pi", None))]
        parser = argparse.ArgumentParser()
        options.add_options(parser)
        for argv, environment, expected in cases:
            with mock.patch.dict(os.environ, environment, clear=False):
                if not environment:
                    os.environ.pop("JIXIN_BOARD_PASSWORD", None)
                assert options.describe(parser.parse_args(argv)).login.credentials() == expected
        # Read when the board is brought up, not before.
        with pytest.raises(BoardError, match="cannot read the password file /nonexistent"):
            Login("pi", None, "/nonexistent").credentials()


def test_the_askpass_helper_answers_a_password_prompt_only():
    environment = {**os.environ, ssh.ASKPASS_VARIABLE: "s3cret"}
    for prompt, answer, status in [("pi@raspberrypi's password: ", "s3cret\n", 0),
                                   ("Are you sure you want to continue connecting (yes/no)? ", "", 1)]:
        result = subprocess.run([str(ssh.ASKPASS), prompt], capture_output=True, text=True, env=environment)
        assert (result.stdout, result.returncode) == (answer, status)


def test_an_address_that_is_no_board_is_refused():
    for url in ("ssh://", "ssh://-oProxyCommand=x", "ssh://pi@host:port", "ssh://a b"):
        with pytest.raises(BoardError, match="ssh://\\[USER@\\]HOST\\[:PORT\\]"):
            ssh.parse(url)
    assert ssh.parse("ssh://pi@raspberrypi.local") == ("pi", "raspberrypi.local", None)
    given = ssh.command("ssh://board:2222", ["IdentityFile=k"])
    assert given[-2:] == ["--", "board"]
    assert given.index("IdentityFile=k") < given.index(f"ConnectTimeout={ssh.CONNECT_TIMEOUT}")
    assert given[given.index("-p") + 1] == "2222"


def test_what_ssh_or_the_file_system_refuses_is_the_users_mistake():
    # Said as a wrong command line (status 2), before any board is
    # touched: ssh -G checks the options without connecting.
    parser = argparse.ArgumentParser(prog="board")
    options.add_options(parser)
    cases = [(["--console", "ssh://pi@board", "--ssh-option", "Bogus=1"],
              "ssh refuses what was given for ssh://pi@board: command-line: line 0: Bad configuration option: "
              "bogus"),
             (["--console", "ssh://pi@board", "--ssh-config", "/nonexistent"],
              "ssh refuses what was given for ssh://pi@board: Can't open user config file /nonexistent"),
             (["--console", "/dev/ttyUSB0", "--ssh-option", "IdentityFile=k"],
              "--ssh-option and --ssh-config are for a console reached over SSH"),
             (["--machine", "vexpress-a9", "--ssh-config", "lab_config"],
              "--ssh-option and --ssh-config are for a console reached over SSH"),
             (["--console", "ssh://pi@board", "--password-file", "/nonexistent"],
              "cannot read the password file /nonexistent: No such file or directory")]
    for argv, said in cases:
        given = parser.parse_args(argv + ["--port", "/dev/ttyS1", "--loopback"])
        with pytest.raises(UsageError) as raised:
            options.describe(given)
        assert str(raised.value).startswith(said), str(raised.value)
    # Each entry point says it so, with status 2.
    for entry in (builds.SOURCE_DIR / "scripts" / "board", builds.SOURCE_DIR / "tests" / "board" / "board_test.py"):
        result = subprocess.run([sys.executable, str(entry), *cases[0][0], "--port", "/dev/ttyS1",
                                 "--loopback", "true"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 2
        assert f"error: {cases[0][1]}" in result.stderr
