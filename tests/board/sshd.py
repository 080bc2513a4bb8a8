"""Debian's OpenSSH server on 127.0.0.1, with a board's shell behind it: a
board on the network as the tool reaches it over SSH. Its host key, the
client's key and the known-hosts file are the test's own, in a temporary
directory, handed to ssh with -o; nothing in the user's ~/.ssh is read
for them or changed."""

import getpass
import os
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

from ser2net import free_port, listening

from boardlab import host
from boardlab.console import Console
from boardlab.line import Access
from boardlab.ssh import SshOptions
from boardlab.errors import BoardError

SSHD = "/usr/sbin/sshd"


def client_options(known_hosts, key):
    """-o options that check the host against `known_hosts` only and log in
    with `key` only: nothing of the user's ~/.ssh or agent is used."""
    return [f"UserKnownHostsFile={known_hosts}", "GlobalKnownHostsFile=/dev/null",
            f"IdentityFile={key}", "IdentitiesOnly=yes", "IdentityAgent=none"]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "jixin-test", "-f", str(path)], check=True)
    return path


def advice(url, options):
    """The ssh command that reaches the board as the run does: its -o
    options (where its keys and known hosts are), then port and user."""
    address = urlsplit(url)
    return ("ssh " + " ".join(f"-o {option}" for option in options) +
            f" -p {address.port} {address.username}@{address.hostname}")


def login_failures(server, scratch):
    """What every SSH server a board runs shows a client that cannot log
    in: (what, url, options, password, the line that says it). `server`
    has url(port=None) and options(key=None, known_hosts=None)."""
    other_key = keygen(Path(scratch) / "not-its-key")
    unknown = Path(scratch) / "unknown"
    unknown.write_text("")
    return [("nothing listens", server.url(port=free_port()), server.options(), None, "connection refused"),
            ("unknown host key", server.url(), server.options(known_hosts=unknown), None,
             f"its host key is not known here: connect once with "
             f"'{advice(server.url(), server.options(known_hosts=unknown))}' and check the key"),
            ("a key it does not take", server.url(), server.options(key=other_key), None,
             "the board refused the login (if it takes a password, give it with --password-file FILE or "
             "JIXIN_BOARD_PASSWORD)")]


def assert_each_fails_in_one_line(test, failures, within):
    """Each failure is one line naming the console, said within `within` s."""
    for what, url, options, password, why in failures:
        with test.subTest(what):
            started = time.monotonic()
            with test.assertRaises(BoardError) as raised:
                Console(url, access=Access(password=password, options=SshOptions(tuple(options))))
            test.assertEqual(str(raised.exception), f"cannot reach the console {url}: {why}")
            test.assertLess(time.monotonic() - started, within)


class Sshd:
    """sshd on a port of its own: the current user logs in with the test's
    key (`options()`) and gets `shell` (the host's sh, its PATH with the
    directory `bin` first). Use as a context manager."""

    def __init__(self, shell="/bin/sh -i"):
        # Named by this run: a killed run's folder goes with the next run.
        self._dir = host.scratch_dir("jixin-sshd-")
        self.root = Path(self._dir.name)
        self.port = free_port()
        self.user = getpass.getuser()
        self.bin = self.root / "bin"
        self.bin.mkdir()
        host_key = keygen(self.root / "host_key")
        self.client_key = keygen(self.root / "client_key")
        (self.root / "authorized_keys").write_text(Path(f"{self.client_key}.pub").read_text())
        self.known_hosts = self.root / "known_hosts"
        self.known_hosts.write_text(f"[127.0.0.1]:{self.port} {Path(f'{host_key}.pub').read_text()}")
        config = self.root / "sshd_config"
        config.write_text(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                          f"AuthorizedKeysFile {self.root}/authorized_keys\nPidFile {self.root}/sshd.pid\n"
                          "StrictModes no\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                          "PermitRootLogin yes\nPrintMotd no\nPrintLastLog no\n"
                          f"ForceCommand env PS1='board$ ' PATH={self.bin}:/usr/bin:/bin {shell}\n")
        self._config = config
        # Where sshd drops its privileges, as its package's service makes it.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self._log = open(self.root / "sshd.log", "w+")
        self.start()

    def start(self):
        """Starts the server (again, as a board that was powered off)."""
        self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self._config)], stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                said = self.logged()
                self.close()
                raise RuntimeError(f"sshd did not start: {said}")
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)

    def url(self, user=None, port=None):
        return f"ssh://{user or self.user}@127.0.0.1:{port or self.port}"

    def options(self, key=None, known_hosts=None):
        """-o options that reach this server with the test's key and
        known-hosts file (or the ones given)."""
        return client_options(known_hosts or self.known_hosts, key or self.client_key)

    def sessions(self):
        """The pids of sshd's processes for the sessions it serves."""
        found = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout
        return [int(pid) for pid in found.split()]

    def logged(self):
        self._log.seek(0)
        return self._log.read()

    def close(self):
        self.stop()
        self._log.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
