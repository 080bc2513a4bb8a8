"""Debian's ser2net serving serial lines of this host on 127.0.0.1, as a
board lab's exporter serves its consoles and UARTs: each line as RFC 2217
(telnet with serial-port control) or as raw TCP."""

import socket
import subprocess
import time
from pathlib import Path

from boardlab import host

RFC2217 = "telnet(rfc2217),tcp"
RAW = "tcp"
# ser2net cannot set modem lines on a pseudo-terminal, so it never
# acknowledges them: pyserial is told not to wait.
ON_A_PTY = "?ign_set_control"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:`port`, without connecting
    (ser2net would open the line for a connection)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as rows:
        return any(fields[1] == wanted and fields[3] == "0A"   # 0A: LISTEN
                   for fields in (row.split() for row in rows.readlines()[1:]))


class Ser2net:
    """ser2net exporting `lines`, each (device path, RFC2217 or RAW), on
    ports of its own; `clients` at once on each (labgrid's exporter lets
    10). Use as a context manager."""

    def __init__(self, lines, clients=1):
        # Named by this run: a killed run's folder goes with the next run.
        self._dir = host.scratch_dir("jixin-ser2net-")
        self.ports = [free_port() for _ in lines]
        config = "%YAML 1.1\n---\n"
        for index, ((device, kind), port) in enumerate(zip(lines, self.ports)):
            config += (f"connection: &line{index}\n  accepter: {kind},127.0.0.1,{port}\n"
                       f"  connector: serialdev,{device},115200n81,local\n")
            if clients > 1:
                config += f"  options:\n    max-connections: {clients}\n"
        path = Path(self._dir.name) / "ser2net.yaml"
        path.write_text(config)
        self._log = open(Path(self._dir.name) / "ser2net.log", "w+")
        # Gone with the test that started it, however that ends.
        self.process = subprocess.Popen([host.SETPRIV, "--pdeathsig", "KILL", "--",
                                         "ser2net", "-d", "-u", "-c", str(path)], stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not all(listening(port) for port in self.ports):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"ser2net did not start: {self.logged()}")
            time.sleep(0.05)

    def url(self, index, scheme="rfc2217", options=ON_A_PTY):
        return f"{scheme}://127.0.0.1:{self.ports[index]}{options if scheme == 'rfc2217' else ''}"

    def logged(self):
        self._log.seek(0)
        return self._log.read().strip()[-400:]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self._log.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
