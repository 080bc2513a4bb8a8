"""The module line: the simulated jixin module on the far end of the board's
module port, for one command at a time.

`HostModule` runs jixin_module_sim on the host's end of the module line: a
local adapter, an emulator's pseudo-terminal, or a lab's network line, which
a local pseudo-terminal bridges to the program. `BoardModule` runs it on the
board itself, on the far end of a link the board makes to itself (a USB
gadget's serial port). Either starts a `RunningModule` per command, held
until the board starts the command.
"""

import logging
import os
import pty
import queue
import select
import shlex
import signal
import subprocess
import threading
import time
import tty
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, List, Optional, Protocol, Tuple, Union

from . import host, steps
from .address import is_url, open_line
from .errors import BoardError, LineLost, LineRefused
from .line import LineGone, LineSettings, missing_device
from .network import in_use

log = logging.getLogger(__name__)

if TYPE_CHECKING:
    from .shell import Shell

def sim_line_arguments(settings: LineSettings) -> List[str]:
    return ["--baud", str(settings.baud), "--data-bits", str(settings.data_bits), "--parity", settings.parity,
            "--stop-bits", str(settings.stop_bits)]


@dataclass
class ModuleScript:
    """What the simulated module does during one command: answer reboot
    frames, send bytes at given times, and behave as real modules do
    (talk on its own, echo, answer only once booted)."""

    answer: int = 0               # answer reboot frames with this many bytes
    answer_delay: float = 0.05
    answer_frames: int = 1
    answer_from: int = 1          # the first frame answered: a module still booting misses those before
    sends: List[Tuple[float, bytes]] = field(default_factory=list)
    settings: Optional[LineSettings] = None     # the module line's; default: the ones the command sets
    heartbeat: Optional[Tuple[int, float]] = None   # talks on its own: a line of N bytes every S seconds
    sentences: Optional[float] = None   # talks on its own: GNSS sentences every S seconds
    stream: bool = False          # talks on its own: a log without pause, at the line's full rate
    talk_from: float = 0.0        # ... from S seconds after the command starts
    echo: bool = False            # sends back what it receives, as a module with echo on
    pieces: int = 0               # hands bytes over N at a time at the line's rate (0: each write whole)

    @property
    def talks(self) -> bool:
        """Whether the module talks on its own, so that the throw-away step
        may run to its bound."""
        return bool(self.heartbeat or self.sentences or self.stream)

    def arguments(self) -> List[str]:
        args = []
        if self.answer:
            args += ["--answer", str(self.answer), "--answer-delay", str(self.answer_delay),
                     "--answer-frames", str(self.answer_frames)]
            if self.answer_from != 1:
                args += ["--answer-from", str(self.answer_from)]
        for at, data in self.sends:
            args += ["--send-at", f"{at}:" + ",".join(f"{b:02x}" for b in data)]
        if self.heartbeat:
            args += ["--heartbeat", f"{self.heartbeat[0]}:{self.heartbeat[1]}"]
        if self.sentences:
            args += ["--sentences", str(self.sentences)]
        if self.stream:
            args.append("--stream")
        if self.talk_from:
            args += ["--talk-from", str(self.talk_from)]
        if self.echo:
            args.append("--echo")
        if self.pieces:
            args += ["--pieces", str(self.pieces)]
        return args


@dataclass
class ModuleReport:
    received: bytes
    frame_times: List[float]     # seconds from the module's start
    # Why the module ended before it was stopped (killed, its line gone):
    # the lab's failure, not the programs'. Empty when it was stopped.
    ended_early: str = ""


def parse_report(text: str) -> ModuleReport:
    received, frames = b"", []
    for line in text.splitlines():
        if line.startswith("module: received"):
            received = bytes.fromhex("".join(line.split(":", 2)[2].split()))
        elif line.startswith("module: frame times:"):
            frames = [float(t) for t in line.split(":", 2)[2].split()]
    return ModuleReport(received, frames)


class RunningModule(Protocol):
    """The module while one command runs."""

    started: Optional[float]   # time.monotonic() when its script started

    def release(self, command: str) -> str:
        """The command line to send, starting the module's script with it
        where the module cannot be told otherwise."""

    def go(self, started_at: float) -> None:
        """Starts the script's clock as the board starts the command."""

    def wait_frame(self, timeout: float) -> Optional[float]:
        """When the next reboot frame reached the module (time.monotonic()),
        or None."""

    def stop(self) -> ModuleReport:
        """Ends the module; what it received."""


class Module(Protocol):
    """The module on the module line: HostModule or BoardModule."""

    device: str     # the line it is on, as its user named it
    delay: float    # the delay each way that timing checks allow that line

    def start(self, script: ModuleScript, settings: LineSettings) -> RunningModule:
        """Starts the module for one command, with the line set so."""

    def close(self) -> None:
        ...


STARTED_AT = "module: started at "


class HostRunningModule:
    """jixin_module_sim on the host, for one command, held until the
    board starts the command."""

    def __init__(self, process: "subprocess.Popen[str]", device: str) -> None:
        self.process = process
        self.device = device
        self.started: Optional[float] = None
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._report: List[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            if line.startswith(STARTED_AT):
                # Its own clock is the host's monotonic one: taken here, a
                # busy host's delay in signalling it cannot shift the frames.
                self.started = float(line[len(STARTED_AT):])
            self._report.append(line)
            self._lines.put(line)
        self._lines.put(None)
        self.process.stdout.close()

    def release(self, command: str) -> str:
        return command

    def go(self, started_at: float) -> None:
        # `started` comes from the module itself, when it starts.
        self.process.send_signal(signal.SIGUSR1)

    def wait_frame(self, timeout: float) -> Optional[float]:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(deadline - time.monotonic(), 0.001))
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith("module: frame ") and " at " in line and self.started is not None:
                return self.started + float(line.rsplit(" ", 1)[1])

    def stop(self) -> ModuleReport:
        # It runs until stopped: one that ended by itself was ended from
        # outside (a signal that reached it alone) or lost its line.
        status = self.process.poll()
        try:
            host.stop(self.process, 30)
        finally:
            if self.process.poll() is None:   # interrupted while it waited
                self.process.kill()
                self.process.wait()
            self._reader.join()
            said = ""
            if self.process.stderr:
                if status is not None:
                    said = self.process.stderr.read().strip()
                self.process.stderr.close()
        report = parse_report("".join(self._report))
        if status is not None:
            report.ended_early = (f"the simulated module on the module line {self.device} ended before the command "
                                  f"did (exit status {status}{': ' + said if said else ''}): ended from outside, or "
                                  "its line went away")
        return report


class NetworkBridge:
    """A lab's network module line, brought to a local pseudo-terminal for
    jixin_module_sim: a thread carries the bytes both ways, and the line's
    settings go to the exporter (RFC 2217) as the module would set them on
    a local adapter. Raw TCP cannot carry them: the lab fixed them."""

    def __init__(self, url: str) -> None:
        self.line = open_line(url, role="module line")
        self.gone: Optional[LineGone] = None    # why the line went away, once it has
        self._master, self._slave = pty.openpty()
        tty.setraw(self._slave)       # no echo back onto the line
        self.device = os.ttyname(self._slave)
        self._stop_read, self._stop_write = os.pipe()
        self._threads = [threading.Thread(target=self._to_module, daemon=True),
                         threading.Thread(target=self._to_line, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _to_module(self) -> None:
        while True:
            try:
                chunk = self.line.read()
            except LineGone as gone:
                self.gone = gone
                return
            if chunk is None:
                return
            os.write(self._master, chunk)

    def _to_line(self) -> None:
        while True:
            ready, _, _ = select.select([self._master, self._stop_read], [], [])
            if self._stop_read in ready:
                return
            try:
                chunk = os.read(self._master, 4096)
            except OSError:
                return
            try:
                self.line.write(chunk)
            except BoardError:
                return

    def apply(self, settings: LineSettings) -> None:
        if self.line.settable:
            self.line.apply(settings)

    def close(self) -> None:
        os.write(self._stop_write, b"x")
        self.line.wake()
        for thread in self._threads:
            thread.join()
        self.line.close()
        for fd in (self._master, self._slave, self._stop_read, self._stop_write):
            os.close(fd)


# What to do about a raw TCP module line, by scripts/board's options; the
# board cases say their own.
RAW_TCP_ADVICE = "say them with --line"


class HostModule:
    """The module on the host's end of the module line (`address`: a device
    path or a lab's URL). With `loopback`, it plays a wire from the port's
    TX to its RX instead."""

    def __init__(self, module_sim: Union[str, os.PathLike], address: str, loopback: bool = False,
                 raw_tcp_advice: str = RAW_TCP_ADVICE) -> None:
        self.module_sim = str(module_sim)
        self.device = address          # the module line, as the user named it
        self.loopback = loopback
        self.delay = 0.0            # the delay each way that timing checks allow it
        self._bridge: Optional[NetworkBridge] = None
        if is_url(address):
            self._bridge = NetworkBridge(address)
            self.delay = self._bridge.line.delay
            if not self._bridge.line.settable:
                log.warning(f"the module line {address} is raw TCP: this tool cannot set its speed, data bits, "
                            f"parity or stop bits, so they stay as the lab set them ({raw_tcp_advice})")
        elif not os.path.exists(address):
            raise missing_device(address)

    def start(self, script: ModuleScript, settings: LineSettings) -> RunningModule:
        if self._bridge:
            gone = self._bridge.gone
            if gone and gone.refused:
                raise LineRefused(f"the module line {self.device} {gone}", busy=in_use(str(gone)))
            if gone:
                raise LineLost(f"the module line {self.device} went away ({gone})")
            self._bridge.apply(settings)
            # The bridge's pseudo-terminal has no line of its own.
            args = [self.module_sim, "--device", self._bridge.device]
        else:
            args = [self.module_sim, "--device", self.device, *sim_line_arguments(settings)]
        args += ["--hold", *(["--loopback"] if self.loopback else script.arguments())]
        process = host.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # It opens the line at once, so the first line comes without delay either way.
        assert process.stdout is not None
        if process.stdout.readline().strip() != "module: ready":
            process.kill()
            _, err = process.communicate()
            raise BoardError(f"the simulated module could not start on the module line {self.device}: "
                             f"{err.strip()}")
        return HostRunningModule(process, self.device)

    def close(self) -> None:
        if self._bridge:
            self._bridge.close()
            self._bridge = None


class BoardModule:
    """The module on the board itself, on the far end of a link that the
    board makes to itself (a USB gadget's serial port, say)."""

    LOG = "/tmp/.jixin-module.log"
    delay = 0.0

    def __init__(self, shell: "Shell", program: str, device: str) -> None:
        self.shell = shell
        self.program = program
        self.device = device

    def start(self, script: ModuleScript, settings: LineSettings) -> RunningModule:
        # No line settings: the link carries bytes whatever they say, and
        # a gadget's end refuses most of them. Held until the command
        # starts: getting here takes round trips on the console.
        args = " ".join(shlex.quote(a) for a in ["--device", self.device, "--hold", *script.arguments()])
        result = self.shell.run(f"{self.program} {args} >{self.LOG} 2>&1 & echo $!", timeout=steps.SHORT_COMMAND)
        pid = result.out.decode().strip()
        if not self.shell.wait_until(f"grep -q 'module: ready' {self.LOG}", 5.0):
            startup = self.shell.run(f"cat {self.LOG}", timeout=steps.SHORT_COMMAND).out.decode().strip()
            raise BoardError(f"the simulated module could not start on the board's {self.device}: {startup}")
        return BoardRunningModule(self.shell, pid)

    def close(self) -> None:
        pass


class BoardRunningModule:
    def __init__(self, shell: "Shell", pid: str) -> None:
        self.shell = shell
        self.pid = pid
        self.started: Optional[float] = None

    def release(self, command: str) -> str:
        return f"kill -USR1 {self.pid}; {command}"

    def go(self, started_at: float) -> None:
        # Released by the command itself, its script starts with it.
        self.started = started_at

    def wait_frame(self, timeout: float) -> Optional[float]:
        raise BoardError("live frames are not reported from a module on the board")

    def stop(self) -> ModuleReport:
        result = self.shell.run(f"kill {self.pid}; while kill -0 {self.pid} 2>/dev/null; do sleep 0.05; "
                                f"done; cat {BoardModule.LOG}", timeout=steps.WHOLE_PROGRAM)
        return parse_report(result.out.decode())
