"""Emulated ARM boards: QEMU running a prepared machine (images.py), reached
as a real board is, through serial lines and the board's own shell.

The machine's console and its module's UART are pseudo-terminals on the
host, which QEMU names when it starts. `powered` gives them as the lines
of board.reach, exactly as a lab gives a board's two USB-serial cables.
Booting, unplugging a USB device and powering off are all that QEMU does.
"""

import contextlib
import json
import logging
import os
import re
import shlex
import shutil
import socket
import subprocess
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

from . import host, steps
from .board import Lines
from .console import Console, one_line
from .errors import BoardError, BootStalled
from .images import BOARD_MODULE_SIM, Prepared
from .line import Access
from .local import LocalLine
from .machines import QemuDevice
from .module import BoardModule, HostModule, Module
from .shell import Shell, board_output

log = logging.getLogger(__name__)

BOOT_SECONDS = 120

# A file that boards started together on one machine take turns to hold
# while they boot and install: each keeps an emulated core busy for 20 s or
# more, and three at once starved the timed cases of a board already up
# (CTest sets it; unset, boards start at once).
BUSY_START_LOCK_VARIABLE = "JIXIN_BUSY_START_LOCK"

PTY_LINE = re.compile(r"char device redirected to (\S+) \(label (\w+)\)")


@contextlib.contextmanager
def busy_start() -> Iterator[None]:
    """Holds the machine's busy-start turn, when there is one to take."""
    path = os.environ.get(BUSY_START_LOCK_VARIABLE)
    if not path:
        yield
        return
    with host.exclusive(path, lambda: log.info("another board on this machine is booting or installing: "
                                               "waiting for it")):
        yield


class Emulator:
    """QEMU running a prepared machine, its console and module UART on
    pseudo-terminals of the host. Use as a context manager; leaving it
    powers the machine off."""

    def __init__(self, prepared: Prepared, ssh_port: Optional[int] = None) -> None:
        self.machine = machine = prepared.machine
        emulator = machine.qemu[0]
        if shutil.which(emulator) is None:
            raise BoardError(f"{emulator} is not installed: run scripts/setup as root")
        self._dir = host.scratch_dir("jixin-board-")
        self.qmp_path = os.path.join(self._dir.name, "qmp.sock")
        self._module_holder = None
        labels = ["console"] + (["module"] if any("module" in w for w in machine.wiring) else [])
        # The console's log keeps what the board said while nobody held its
        # pseudo-terminal, such as its boot, for the error messages.
        self.console_log = os.path.join(self._dir.name, "console.log")
        chardevs = ["-chardev", f"pty,id=console,logfile={self.console_log}"]
        chardevs += ["-chardev", "pty,id=module"] if "module" in labels else []
        qmp = ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"] if isinstance(machine.replug, QemuDevice) else []
        dtb = ["-dtb", str(prepared.dtb)] if prepared.dtb else []
        append = f"console={machine.console},115200 quiet loglevel=1 panic=-1"
        if machine.login:
            append += " console_login=getty"   # reaches /init as a variable
        self._log = open(os.path.join(self._dir.name, "qemu.log"), "w+")
        self.started = time.monotonic()
        self._qemu = host.start(
            [*machine.qemu, "-kernel", str(prepared.kernel), *dtb, "-initrd", str(prepared.initrd),
             "-append", append, "-display", "none", "-monitor", "none", *self._network(ssh_port), "-no-reboot",
             *chardevs, *machine.wiring, *qmp],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log, text=True,
            env={**os.environ, "QEMU_AUDIO_DRV": "none"})
        try:
            ttys = self._read_ttys(labels)
            self.console_path = ttys["console"]
            self.module_path = ttys.get("module")
            if self.module_path:
                # QEMU drops what goes through a pseudo-terminal while nobody
                # holds it open, as between two commands' modules.
                self._module_holder = LocalLine(self.module_path)
        except BaseException:
            self.close()
            raise

    def _network(self, ssh_port: Optional[int]) -> List[str]:
        """QEMU's user network for a board's SSH server: restricted, so that
        nothing the board sends leaves QEMU, and one forward from this
        host's loopback address to its port 22. No network otherwise."""
        if ssh_port is None:
            return ["-nic", "none"]
        if not self.machine.network:
            raise BoardError(f"{self.machine.name} has no network card for an SSH server")
        return ["-nic", f"user,model={self.machine.network},restrict=on,hostfwd=tcp:127.0.0.1:{ssh_port}-:22"]

    def _read_ttys(self, labels: List[str]) -> Dict[str, str]:
        found: Dict[str, str] = {}
        timer = threading.Timer(steps.EMULATOR_TTYS, self._qemu.kill)
        timer.start()
        try:
            for line in self._qemu.stdout or ():
                match = PTY_LINE.search(line)
                if match:
                    found[match.group(2)] = match.group(1)
                if all(label in found for label in labels):
                    return found
        finally:
            timer.cancel()
        raise BoardError(f"the emulator stopped before the board booted: {self.last_stderr()}")

    def last_stderr(self) -> str:
        """QEMU's last words on standard error, as one line."""
        self._log.seek(0)
        lines = [line.strip() for line in self._log.read().splitlines()
                 if line.strip() and not line.startswith(("ALSA", "alsa", "audio", "qemu: module audio"))]
        return " | ".join(lines[-3:]) or "nothing"

    def console_output(self) -> bytes:
        """The last of what the board wrote on its console."""
        with open(self.console_log, "rb") as kept:
            kept.seek(max(os.path.getsize(self.console_log) - 600, 0))
            return kept.read()

    def running(self) -> bool:
        return self._qemu.poll() is None

    def _qmp(self, command: str, arguments: Optional[Dict[str, Any]] = None, wait_event: Optional[str] = None,
             timeout: float = 10.0) -> float:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(timeout)
            channel.connect(self.qmp_path)
            stream = channel.makefile("rw")
            stream.readline()   # the greeting
            replies = []
            for execute, args in (("qmp_capabilities", None), (command, arguments)):
                stream.write(json.dumps({"execute": execute, **({"arguments": args} if args else {})}) + "\n")
                stream.flush()
                while True:
                    reply = json.loads(stream.readline())
                    if "error" in reply:
                        raise BoardError(f"QEMU refused {command}: {reply['error'].get('desc')}")
                    if "return" in reply:
                        replies.append(time.monotonic())
                        break
            while wait_event:
                reply = json.loads(stream.readline())
                if reply.get("event") == wait_event:
                    break
            return replies[-1]

    def unplug(self) -> float:
        """Pulls the machine's USB device out; returns when QEMU did it."""
        device = self.machine.replug
        assert isinstance(device, QemuDevice)
        return self._qmp("device_del", {"id": device.id}, wait_event="DEVICE_DELETED")

    def plug(self) -> float:
        """Plugs it in again."""
        device = self.machine.replug
        assert isinstance(device, QemuDevice)
        arguments = {"driver": device.driver, "id": device.id, **dict(device.properties)}
        return self._qmp("device_add", arguments)

    def close(self) -> None:
        if self._module_holder is not None:
            self._module_holder.close()
            self._module_holder = None
        host.stop(self._qemu, steps.EMULATOR_EXIT)
        if self._qemu.stdout:
            self._qemu.stdout.close()
        self._log.close()
        self._dir.cleanup()

    def __enter__(self) -> "Emulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


@contextlib.contextmanager
def powered(prepared: Prepared, module_sim: str, loopback: bool = False,
            password: Optional[str] = None) -> Iterator[Lines]:
    """Boots the machine and yields its lines: the console's
    pseudo-terminal, its module (on the module UART's pseudo-terminal, or
    on the board itself), QEMU's re-plug where the port is QEMU's USB
    device, and what the console last said. With `loopback` the module line
    plays a wire from the port's TX to its RX. Leaving powers it off; a
    shell that never comes is a BootStalled, or the emulator's own last
    words when it stopped."""
    machine = prepared.machine
    with steps.step(f"start the emulator for {machine.name}"):
        running = Emulator(prepared)
    with running:
        if machine.module_on_board:
            def module(shell: Shell) -> Module:
                return BoardModule(shell, BOARD_MODULE_SIM, machine.module_on_board)
        else:
            def module(shell: Shell) -> Module:
                assert running.module_path, "a machine's module runs on the board or on its module UART"
                return HostModule(module_sim, running.module_path, loopback=loopback)

        def not_booted(error: BoardError) -> BoardError:
            if not running.running():
                return BoardError(f"the board did not boot: the emulator stopped ({running.last_stderr()})")
            return BootStalled(f"the board did not boot: {error}; its console's log ends "
                               f"{one_line(running.console_output())}", machine.name)

        # A USB port appears a little after its drivers load at boot.
        late = tuple(path for path in (machine.port, machine.module_on_board) if path) if machine.modules else ()
        # QEMU pulls a USB device out itself; a gadget is removed on the board.
        yield Lines(running.console_path, access=Access(password=password), module=module,
                    replug=running if isinstance(machine.replug, QemuDevice) else machine.replug,
                    last_output=lambda: board_output(running.console_output()), prompt_timeout=BOOT_SECONDS,
                    late_ports=late, powered_at=running.started, not_reached=not_booted)


def free_local_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def ssh_access(running: Emulator, ssh_port: int, user: str, directory: str) -> Tuple[str, List[str]]:
    """Lets this host in over SSH to a booted machine with an SSH server:
    a key pair made for it in `directory`, the public half put in place
    for `user` over the console, and a known-hosts file with the board's
    own host key, read there too. Returns the board's ssh:// address and
    the ssh options that reach it with them (nothing of ~/.ssh is used or
    changed). The console is let go again."""
    key = os.path.join(directory, "key")
    made = subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "jixin-board", "-f", key],
                          capture_output=True, text=True)
    if made.returncode != 0:
        raise BoardError(f"ssh-keygen could not make a key: {made.stderr.strip()}")
    with open(f"{key}.pub") as public:
        quoted = shlex.quote(public.read().strip())
    home = "/root" if user == "root" else f"/home/{user}"
    console = Console(running.console_path)
    try:
        shell = Shell(console, prompt_timeout=BOOT_SECONDS)
        shell.attach()
        host_key = shell.run("cat /etc/ssh/ssh_host_ed25519_key.pub", timeout=steps.SHORT_COMMAND).out.decode().strip()
        shell.run(f"mkdir -p {home}/.ssh && echo {quoted} >>{home}/.ssh/authorized_keys && "
                  f"chown -R {user}: {home}/.ssh && chmod 700 {home}/.ssh", timeout=steps.SHORT_COMMAND)
        shell.close()
    finally:
        console.close()
    known_hosts = os.path.join(directory, "known_hosts")
    with open(known_hosts, "w") as hosts:
        hosts.write(f"[127.0.0.1]:{ssh_port} {host_key}\n")
    return (f"ssh://{user}@127.0.0.1:{ssh_port}",
            [f"UserKnownHostsFile={known_hosts}", "GlobalKnownHostsFile=/dev/null", f"IdentityFile={key}",
             "IdentitiesOnly=yes", "IdentityAgent=none"])
