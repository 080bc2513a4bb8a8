"""A LAVA server on this machine, for the tests of a lab that keeps one:
Debian's lava-server with its PostgreSQL, web API (gunicorn, on a free port
of 127.0.0.1) and scheduler, started by hand as their unit files start
them (no systemd here), and a lavacli identity of the test's own. The
database is the machine's own lava-server one: the test's users, workers
and devices are named by a token of its run, so that runs never meet.
Secrets stay off command lines: the admin's password goes in the
environment, tokens in files only their owner reads."""

import contextlib
import os
import secrets
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path
from typing import Dict, List, Optional

POSTINST = Path("/usr/share/lava-server/postinst.py")
DEBIAN_PYTHON = "/usr/bin/python3"
START_WAIT = 60.0


def missing() -> str:
    """Why a server cannot run here, or ""."""
    if not POSTINST.exists():
        return "lava-server is not installed (CI installs it: apt-get install lava-server lavacli)"
    if os.geteuid() != 0:
        return "lava-server's services and its worker run as root"
    if not (os.environ.get("CI") or os.environ.get("JIXIN_LAVA_SERVER")):
        return ("it starts this machine's lava-server and adds a worker and devices to its database: CI runs it "
                "(CI=true), or set JIXIN_LAVA_SERVER=1")
    return ""


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _private(path: Path, text: str) -> None:
    path.touch(mode=0o600)
    path.chmod(0o600)
    path.write_text(text)


class LavaServer:
    """The server's services while the context lasts; `env` is what
    lavacli and the guide's commands need; `name` makes a run's names."""

    def __init__(self, scratch: Path) -> None:
        self.scratch = scratch
        self.token = secrets.token_hex(3)
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.processes: List[subprocess.Popen] = []
        self.stop_cluster: List[str] = []
        config = scratch / "config"
        config.mkdir(mode=0o700)
        self.env: Dict[str, str] = {**os.environ, "XDG_CONFIG_HOME": str(config), "QEMU_AUDIO_DRV": "none"}

    def name(self, base: str) -> str:
        return f"jx{self.token}-{base}"

    def manage(self, *words: str, env: Optional[Dict[str, str]] = None) -> str:
        return subprocess.run(["lava-server", "manage", *words], check=True, capture_output=True, text=True,
                              timeout=120, env=env or self.env).stdout

    def spawn(self, command: List[str], log: str) -> subprocess.Popen:
        """A service of the test's, in the scratch folder, until the end."""
        with open(self.scratch / log, "wb") as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True, env=self.env, cwd=self.scratch)
        self.processes.append(process)
        return process

    def __enter__(self) -> "LavaServer":
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self) -> None:
        for line in subprocess.run(["pg_lsclusters", "-h"], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            version, cluster, _, status = line.split()[:4]
            if status == "down":
                subprocess.run(["pg_ctlcluster", version, cluster, "start"], check=True, timeout=60)
                self.stop_cluster = [version, cluster]
        # The database and its tables, as the package's postinst makes them
        # (PostgreSQL was not running at install).
        subprocess.run([DEBIAN_PYTHON, str(POSTINST)], check=True, capture_output=True, timeout=300, env=self.env)
        admin = self.name("admin")
        self.manage("createsuperuser", "--noinput", "--username", admin, "--email", f"{admin}@localhost",
                    env={**self.env, "DJANGO_SUPERUSER_PASSWORD": secrets.token_urlsafe(16)})
        token = self.manage("tokens", "add", "--user", admin).strip().splitlines()[-1]
        _private(self.scratch / "config" / "lavacli.yaml",
                 f"default:\n  uri: {self.url}RPC2\n  username: {admin}\n  token: {token}\n")
        self.spawn(["gunicorn3", "lava_server.wsgi", "--log-level", "INFO", "--log-file", "-", "-u", "lavaserver",
                    "-g", "lavaserver", "--worker-class", "eventlet", "--workers", "2",
                    "--bind", f"127.0.0.1:{self.port}"], "gunicorn.log")
        self.spawn(["lava-server", "manage", "lava-scheduler", "--level", "INFO", "--log-file", "-"],
                   "scheduler.log")
        deadline = time.monotonic() + START_WAIT
        while True:
            try:
                with urllib.request.urlopen(f"{self.url}api/v0.2/system/version/", timeout=5):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"lava-server did not answer on {self.url}: "
                                       f"{(self.scratch / 'gunicorn.log').read_text()[-2000:]}")
                time.sleep(0.5)

    def __exit__(self, *exc: object) -> None:
        for process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if self.stop_cluster:
            subprocess.run(["pg_ctlcluster", *self.stop_cluster, "stop"], timeout=60)

    def lavacli(self, *words: str) -> str:
        return subprocess.run(["lavacli", *words], check=True, capture_output=True, text=True, timeout=120,
                              env=self.env).stdout

