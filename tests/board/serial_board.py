"""A board as two serial lines: its console, where a shell runs the
programs, and its module line, the host's end of the cable to the board's
module port, where the simulated module plays the jixin module.

The same `Board` drives a real board (a USB-serial adapter on each line)
and an emulated one (QEMU's pseudo-terminals, see emulated_board.py).
"""

import contextlib
import os
import queue
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from console import BoardError, Console, Shell

SOURCE_DIR = Path(__file__).resolve().parents[2]
PROGRAMS = ("jixin_reboot", "jixin_watch")
# Builds of the programs: name -> CMake preset.
BUILDS = {"armel": "arm", "armhf": "armhf", "arm64": "arm64", "armel-musl": "arm-musl", "armhf-musl": "armhf-musl"}
DEFAULT_INSTALL_DIR = "/tmp/jixin"

# What the port's driver does with the transmitter-status query that
# jixin_reboot's send waits on.
QUERY_ANSWERED = "answered"          # answers, and reports the transmitter empty once it is
QUERY_ALWAYS_BUSY = "always busy"    # answers, but never reports it empty (QEMU's FTDI model)
QUERY_UNSUPPORTED = "unsupported"    # no such query (ENOTTY): send returns -1


def programs_dir(build):
    return SOURCE_DIR / "build" / BUILDS[build] / "tools"


def run_command(command, **kwargs):
    """Runs a host tool; its failure is a BoardError with what it said."""
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    except FileNotFoundError as error:
        raise BoardError(f"{command[0]} is not installed: run scripts/setup as root") from error
    except subprocess.CalledProcessError as error:
        raise BoardError(f"{' '.join(map(str, command))} failed:\n{error.stderr.strip()}") from error


def build_targets(preset, targets):
    run_command(["cmake", "--preset", preset], cwd=SOURCE_DIR)
    run_command(["cmake", "--build", "--preset", preset, "--target", *targets], cwd=SOURCE_DIR)


def strip_tool(build):
    """The build's own strip, as its toolchain file set it."""
    cache = (programs_dir(build).parent / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("CMAKE_STRIP:"))


def stripped(build, program):
    """The program as a board gets it: without its symbols, as the packages
    install it."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / program
        run_command([strip_tool(build), "-o", str(out), str(programs_dir(build) / program)])
        return out.read_bytes()


def build_programs(builds):
    """Builds the statically linked programs of each build, into
    programs_dir(build)."""
    for build in builds:
        build_targets(BUILDS[build], PROGRAMS)


def pick_build(machine):
    """The build for a board whose `uname -m` says `machine`: arm64 on a
    64-bit ARM kernel, armel (every 32-bit core) on a 32-bit little-endian
    one."""
    if machine in ("aarch64", "arm64"):
        return "arm64"
    if re.fullmatch(r"arm(v\d+[a-z]*l)?", machine):
        return "armel"
    raise BoardError(f"no build for a board whose core is '{machine}': choose one with --build "
                     f"({', '.join(BUILDS)})")


@dataclass(frozen=True)
class Line:
    """Settings of the module line: the board's port and the host's adapter
    must agree on them."""

    baud: int = 115200
    data_bits: int = 8
    parity: str = "none"
    stop_bits: int = 1

    def arguments(self):
        return ["--baud", str(self.baud), "--data-bits", str(self.data_bits), "--parity", self.parity,
                "--stop-bits", str(self.stop_bits)]


RATES = (115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300)


def line_for(baud, data_bits, parity, stop_bits, before=Line()):
    """The line a program leaves from its codes; a code it refuses leaves
    that part of `before` as it was."""
    return Line(baud if baud in RATES else before.baud,
                data_bits if data_bits in (5, 6, 7, 8) else before.data_bits,
                {0: "none", 1: "odd", 2: "even", 3: "none", 4: "none"}.get(parity, before.parity),
                {0: 1, 2: 2}.get(stop_bits, before.stop_bits))


def _atoi(word):
    match = re.match(r"\s*([+-]?\d+)", word)
    return int(match.group(1)) if match else 0


def line_of_command(command):
    """The line that a jixin_reboot or jixin_watch command line sets, for
    the module to follow; the default line for any other command."""
    found = re.search(r"jixin_(?:reboot|watch)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+([^\s;&|)]+)", command)
    return line_for(*(_atoi(code) for code in found.groups())) if found else Line()


@dataclass
class ModuleScript:
    """What the simulated module does during one command."""

    answer: int = 0               # answer reboot frames with this many bytes
    answer_delay: float = 0.05
    answer_frames: int = 1
    sends: list = field(default_factory=list)   # (seconds, bytes)
    line: Line = None             # default: the one the command sets

    def arguments(self):
        args = []
        if self.answer:
            args += ["--answer", str(self.answer), "--answer-delay", str(self.answer_delay),
                     "--answer-frames", str(self.answer_frames)]
        for at, data in self.sends:
            args += ["--send-at", f"{at}:" + ",".join(f"{b:02x}" for b in data)]
        return args


@dataclass
class ModuleReport:
    received: bytes
    frame_times: list     # seconds from the module's start


def parse_report(text):
    received, frames = b"", []
    for line in text.splitlines():
        if line.startswith("module: received"):
            received = bytes.fromhex("".join(line.split(":", 2)[2].split()))
        elif line.startswith("module: frame times:"):
            frames = [float(t) for t in line.split(":", 2)[2].split()]
    return ModuleReport(received, frames)


class RunningModule:
    """jixin_module_sim on the host, for one command, held until the
    board starts the command."""

    def __init__(self, process):
        self.process = process
        self.started = None
        self._lines = queue.Queue()
        self._report = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._report.append(line)
            self._lines.put(line)
        self._lines.put(None)
        self.process.stdout.close()

    def release(self, command):
        """The command to send."""
        return command

    def go(self, started_at):
        """Starts the script's clock as the board starts the command."""
        self.process.send_signal(signal.SIGUSR1)
        self.started = time.monotonic()

    def wait_frame(self, timeout):
        """Waits for the next reboot frame to reach the module; returns
        when it came (time.monotonic()), or None."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(deadline - time.monotonic(), 0.001))
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith("module: frame ") and " at " in line:
                return self.started + float(line.rsplit(" ", 1)[1])

    def stop(self):
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self._reader.join()
            self.process.stderr.close()
        return parse_report("".join(self._report))


class HostModule:
    """The module on the host's end of the module line. With `wire`, it
    plays a wire from the port's TX to its RX instead."""

    def __init__(self, module_sim, device, wire=False):
        if not os.path.exists(device):
            raise BoardError(f"no such device on the host: {device}")
        self.module_sim = str(module_sim)
        self.device = device
        self.wire = wire

    def start(self, script, line):
        args = [self.module_sim, "--device", self.device, *line.arguments()]
        args += ["--hold", *(["--loopback"] if self.wire else script.arguments())]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # It opens the line at once, so the first line comes without delay either way.
        if process.stdout.readline().strip() != "module: ready":
            process.kill()
            _, err = process.communicate()
            raise BoardError(f"the simulated module could not start on the module line {self.device}: "
                             f"{err.strip()}")
        return RunningModule(process)


class BoardModule:
    """The module on the board itself, on the far end of a link that the
    board makes to itself (a USB gadget's serial port, say)."""

    LOG = "/tmp/.jixin-module.log"

    def __init__(self, shell, program, device):
        self.shell = shell
        self.program = program
        self.device = device

    def start(self, script, line):
        # No line settings: the link carries bytes whatever they say, and
        # a gadget's end refuses most of them. Held until the command
        # starts: getting here takes round trips on the console.
        args = " ".join(shlex.quote(a) for a in ["--device", self.device, "--hold", *script.arguments()])
        result = self.shell.run(f"{self.program} {args} >{self.LOG} 2>&1 & echo $!", timeout=30)
        pid = result.out.decode().strip()
        if not wait_on_board(self.shell, f"grep -q 'module: ready' {self.LOG}", 5.0):
            said = self.shell.run(f"cat {self.LOG}", timeout=30).out.decode().strip()
            raise BoardError(f"the simulated module could not start on the board's {self.device}: {said}")
        return _BoardRunningModule(self, pid)


def wait_on_board(shell, test, seconds):
    """Runs the shell `test` on the board every 50 ms until it holds, for at
    most `seconds`; whether it came to hold."""
    polls = int(seconds * 20)
    return shell.run(f"i=0; until {test} || [ $i -ge {polls} ]; do sleep 0.05; i=$((i+1)); done; {test}",
                     timeout=seconds + 30).status == 0


class _BoardRunningModule:
    def __init__(self, module, pid):
        self.module = module
        self.pid = pid
        self.started = None

    def release(self, command):
        """The command, starting the module's script as it starts."""
        return f"kill -USR1 {self.pid}; {command}"

    def go(self, started_at):
        """Released by the command itself, its script starts with it."""
        self.started = started_at

    def wait_frame(self, timeout):
        raise BoardError("live frames are not reported from a module on the board")

    def stop(self):
        result = self.module.shell.run(f"kill {self.pid}; while kill -0 {self.pid} 2>/dev/null; do sleep 0.05; "
                                       f"done; cat {BoardModule.LOG}", timeout=60)
        return parse_report(result.out.decode())


@dataclass
class CommandResult:
    out: str
    err: str
    status: int
    seconds: float                 # from sending the command to its end
    module_bytes: bytes = b""
    frame_times: list = field(default_factory=list)   # seconds from sending the command
    ended_at: float = 0.0          # time.monotonic() at its end


@dataclass
class Running:
    command: str
    pending: object
    module: object


class Board:
    """A board reached through its console, with the module on its port.

    `programs` maps each build that is on the board to the directory that
    holds it ("" for the one the PATH finds). `module` is a HostModule, a
    BoardModule, or None when a wire joins the port's TX to its RX."""

    def __init__(self, shell, port, module, name, programs=None, driver=None, data_bits=(7, 8),
                 line_status=QUERY_ANSWERED, loopback=False, sigill_builds=(), refused_data_bits=(),
                 emulator=None, replug=None, boot_seconds=None):
        self.shell = shell
        self.port = port
        self.module = module
        self.name = name
        self.programs = dict(programs or {})
        self.driver = driver
        self.data_bits = tuple(data_bits)
        self.line_status = line_status
        self.loopback = loopback
        self.sigill_builds = tuple(sigill_builds)
        self.refused_data_bits = tuple(refused_data_bits)   # sizes the driver refuses
        self.boot_seconds = boot_seconds
        self.emulator = emulator       # the emulated_board.Emulator behind it, if any
        self.replug = replug           # how its port is unplugged and plugged again, if it can be

    @property
    def builds(self):
        """The builds that run here, the first being the one on the PATH."""
        return [build for build in self.programs if build not in self.sigill_builds]

    def start(self, command, script=None, line=None):
        """Sends a command; with a `script`, the module plays it on the line
        the command sets (or `line`) while the command runs."""
        module = None
        if script is not None and self.module:
            module = self.module.start(script, line or script.line or line_of_command(command))
        try:
            pending = self.shell.start(module.release(command) if module else command)
            if module:
                # The script's clock starts with the command, not with its
                # way over the console, which a busy machine makes slow.
                module.go(self.shell.wait_started(pending) or time.monotonic())
        except BaseException:
            if module:
                module.stop()
            raise
        return Running(command, pending, module)

    def finish(self, running, timeout=240.0):
        report = None
        try:
            result = self.shell.finish(running.pending, timeout)
        finally:
            # However the command ended, the module goes with it.
            if running.module:
                report = running.module.stop()
        frames = []
        received = b""
        if report:
            received = report.received
            shift = running.pending.sent_at - running.module.started
            frames = [t - shift for t in report.frame_times]
        return CommandResult(result.out.decode("utf-8", "replace"), result.err.decode("utf-8", "replace"),
                             result.status, result.seconds, received, frames, result.ended_at)

    def run(self, command, script=None, timeout=240.0, line=None):
        """Runs one shell command on the board, with the module playing
        `script`, if any, on the line the command sets."""
        return self.finish(self.start(command, script, line), timeout)

    def wait_for_port(self, path=None, seconds=10.0):
        """Waits until the port (or `path`) exists on the board: a USB port
        appears a little after its driver loads. Returns the seconds it
        took."""
        path = path or self.port
        started = time.monotonic()
        if not wait_on_board(self.shell, f"[ -e {path} ]", seconds):
            raise BoardError(f"no such port on the board: {path} (after {seconds:g} s)")
        return time.monotonic() - started

    def has_programs_on_path(self):
        return self.shell.run("command -v jixin_reboot && command -v jixin_watch", timeout=30).status == 0

    def install(self, build, directory=DEFAULT_INSTALL_DIR, progress=None):
        """Sends the build's programs over the console into `directory`,
        checks they run there, and puts them first on the shell's PATH.
        Returns the seconds the transfer took."""
        started = time.monotonic()
        for program in PROGRAMS:
            data = stripped(build, program)
            self.shell.upload(data, f"{directory}/{program}",
                              progress=progress and (lambda sent, total, p=program: progress(p, sent, total)))
        took = time.monotonic() - started
        check = self.shell.run(f"{directory}/jixin_watch", timeout=60)
        if check.status != 255:
            why = {132: "illegal instruction: this core cannot run it",
                   126: "the board cannot execute it", 127: "not found"}.get(check.status, check.err.decode().strip())
            raise BoardError(f"the {build} build does not run on this board (exit status {check.status}, {why}); "
                             f"choose another with --build ({', '.join(BUILDS)})")
        self.shell.run_here(f"export PATH={directory}:$PATH")
        self.programs = {build: directory}
        return took

    def pick_build(self):
        return pick_build(self.shell.run("uname -m", timeout=30).out.decode().strip())


@contextlib.contextmanager
def reach(console_path, port, name, module=None, baud=115200, user="root", password=None, prompt_timeout=60.0,
          **facts):
    """Opens a board's console, waits for its shell (logging in when
    asked) and yields the Board. `module(shell)` makes its module, or None
    for a wire; `facts` are the Board's other settings."""
    console = Console(console_path, baud)
    shell = Shell(console, user=user, password=password, prompt_timeout=prompt_timeout)
    try:
        shell.attach()
        yield Board(shell, port, module(shell) if module else None, name, **facts)
    finally:
        shell.close()
        console.close()


class ProgressBar:
    """An upload's progress on the host's terminal; a line at each end when
    standard error is not a terminal."""

    def __init__(self, stream=sys.stderr, width=30):
        self.stream = stream
        self.width = width
        self.tty = stream.isatty()
        self._started = {}
        self._shown = 0.0

    def __call__(self, name, sent, total):
        now = time.monotonic()
        started = self._started.setdefault(name, now)
        if sent == total or (self.tty and now - self._shown >= 0.2):
            self._shown = now
            done = self.width * sent // max(total, 1)
            text = (f"upload {name:13} [{'#' * done}{'.' * (self.width - done)}] {100 * sent // max(total, 1):3d}% "
                    f"{sent // 1024}/{total // 1024} KiB {now - started:5.1f} s")
            if self.tty:
                self.stream.write("\r" + text + ("\n" if sent == total else ""))
            elif sent == total:
                self.stream.write(text + "\n")
            self.stream.flush()
