"""An emulated 32-bit ARM board for end-to-end runs of the programs.

QEMU's vexpress-a9 boots Debian's armhf kernel with a small initramfs
(Debian's static busybox and the statically linked programs). The first
UART is the console, driven by this module; the second, /dev/ttyAMA1 on the
board, is a UNIX socket on the host where a simulated module connects for
each command. Everything the board needs comes from Debian's packages and
is cached under <build>/board.
"""

import hashlib
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
KERNEL_PACKAGE = "linux-image-armmp:armhf"
BUSYBOX_PACKAGE = "busybox-static:armhf"
PROGRAMS = ("jixin_reboot", "jixin_watch")
BOOT_SECONDS = 90


class BoardError(RuntimeError):
    """The board could not be prepared, booted or driven."""


@dataclass
class CommandResult:
    out: str
    err: str
    status: int
    seconds: float
    module_bytes: bytes = b""
    frame_times: list = field(default_factory=list)


@dataclass
class ModuleScript:
    """What the simulated module does during one command."""

    answer: int = 0               # answer reboot frames with this many bytes
    answer_delay: float = 0.05
    answer_frames: int = 1
    sends: list = field(default_factory=list)   # (seconds, bytes)

    def arguments(self):
        args = []
        if self.answer:
            args += ["--answer", str(self.answer), "--answer-delay", str(self.answer_delay),
                     "--answer-frames", str(self.answer_frames)]
        for at, data in self.sends:
            args += ["--send-at", f"{at}:" + ",".join(f"{b:02x}" for b in data)]
        return args


def _run(command, **kwargs):
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    except FileNotFoundError as error:
        raise BoardError(f"{command[0]} is not installed: run sudo scripts/setup") from error
    except subprocess.CalledProcessError as error:
        raise BoardError(f"{' '.join(map(str, command))} failed:\n{error.stderr.strip()}") from error


def build_programs(preset="arm"):
    """Builds the statically linked ARM programs; returns their directory."""
    _run(["cmake", "--preset", preset], cwd=SOURCE_DIR)
    _run(["cmake", "--build", "--preset", preset, "--target", *PROGRAMS], cwd=SOURCE_DIR)
    return SOURCE_DIR / "build" / preset / "tools"


def _download(cache, package):
    """Debian package file for `package`, downloaded once."""
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    name = package.split(":")[0]
    if name == "linux-image-armmp":
        # The metapackage names the current kernel package.
        depends = _run(["apt-cache", "depends", package]).stdout
        kernel = [l.split()[-1] for l in depends.splitlines() if "Depends: linux-image-" in l]
        if not kernel:
            raise BoardError(f"no kernel package behind {package}: run sudo scripts/setup")
        package = kernel[0] if ":" in kernel[0] else kernel[0] + ":armhf"
        name = package.split(":")[0]
    found = sorted(debs.glob(f"{name}_*.deb"))
    if not found:
        _run(["apt-get", "download", package], cwd=debs)
        found = sorted(debs.glob(f"{name}_*.deb"))
    if not found:
        raise BoardError(f"apt-get download {package} gave no package")
    return found[-1]


def prepare(build_dir, programs_dir):
    """Kernel, device tree and initramfs; the initramfs is rebuilt whenever
    the programs or the board's init change."""
    cache = Path(build_dir) / "board"
    root = cache / "root"
    if not (root / "bin" / "busybox").exists():
        for package in (KERNEL_PACKAGE, BUSYBOX_PACKAGE):
            _run(["dpkg-deb", "-x", str(_download(cache, package)), str(root)])
    kernels = sorted((root / "boot").glob("vmlinuz-*"))
    dtbs = sorted(root.glob("usr/lib/linux-image-*/vexpress-v2p-ca9.dtb"))
    if not kernels or not dtbs:
        raise BoardError(f"kernel or device tree missing under {root}")

    init = Path(__file__).with_name("board_init.sh")
    inputs = [init] + [Path(programs_dir) / p for p in PROGRAMS]
    digest = hashlib.sha256(b"layout 2")  # bump when the archive's layout changes
    for path in inputs:
        if not path.exists():
            raise BoardError(f"{path} is missing")
        digest.update(path.read_bytes())
    initrd = cache / f"initrd-{digest.hexdigest()[:16]}.cpio.gz"
    if not initrd.exists():
        for old in cache.glob("initrd-*.cpio.gz"):
            old.unlink()
        with tempfile.TemporaryDirectory() as staging:
            tree = Path(staging)
            for sub in ("bin", "usr/bin", "dev", "proc", "sys", "tmp"):
                (tree / sub).mkdir(parents=True)
            shutil.copy2(root / "bin" / "busybox", tree / "bin" / "busybox")
            shutil.copy2(init, tree / "init")
            (tree / "init").chmod(0o755)
            for program in PROGRAMS:
                shutil.copy2(Path(programs_dir) / program, tree / "usr" / "bin" / program)
            files = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
            archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=files,
                                     capture_output=True, check=True).stdout
            subprocess.run(["gzip", "-1"], input=archive, stdout=initrd.open("wb"), check=True)
    return kernels[-1], dtbs[-1], initrd


class Board:
    """A booted board. Use as a context manager; it powers off on exit."""

    def __init__(self, kernel, dtb, initrd, module_sim):
        self.module_sim = str(module_sim)
        if shutil.which("qemu-system-arm") is None:
            raise BoardError("qemu-system-arm is not installed: run sudo scripts/setup")
        self._dir = tempfile.TemporaryDirectory(prefix="jixin-board-")
        self.socket = os.path.join(self._dir.name, "ttyAMA1.sock")
        self._lines = queue.Queue()
        self._log = []
        self.boot_seconds = None
        started = time.monotonic()
        self._qemu = subprocess.Popen(
            ["qemu-system-arm", "-M", "vexpress-a9", "-m", "128", "-kernel", str(kernel), "-dtb", str(dtb),
             "-initrd", str(initrd), "-append", "console=ttyAMA0 quiet loglevel=1 panic=-1",
             "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot",
             "-serial", "stdio", "-serial", f"unix:{self.socket},server=on,wait=off"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read_console, daemon=True).start()
        try:
            self._expect("BOARD-READY", BOOT_SECONDS, "the board did not boot")
        except BoardError:
            self.close()
            raise
        self.boot_seconds = time.monotonic() - started

    def _read_console(self):
        for raw in self._qemu.stdout:
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._lines.put(None)

    def _expect(self, prefix, seconds, failure):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                if left <= 0:
                    raise BoardError(f"{failure} within {seconds} s; console said:\n" + "\n".join(self._log[-15:]))
                continue
            if line is None:
                raise BoardError(f"{failure}: the emulator stopped; console said:\n" + "\n".join(self._log[-15:]))
            self._log.append(line)
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def _start_module(self, script):
        # Connecting to a listening UNIX socket succeeds or fails at once, so
        # the simulator's first line comes without delay either way.
        module = subprocess.Popen([self.module_sim, "--connect", self.socket, *script.arguments()],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = module.stdout.readline()
        if line.strip() != "module: ready":
            module.kill()
            _, err = module.communicate()
            raise BoardError(f"the simulated module did not connect to {self.socket}: {err.strip()}")
        return module

    def run(self, command, script=None, timeout=240):
        """Runs one shell command on the board, with the module playing
        `script` on /dev/ttyAMA1 (a silent module when None)."""
        module = self._start_module(script or ModuleScript())
        started = time.monotonic()
        self._qemu.stdin.write((command + "\n").encode())
        self._qemu.stdin.flush()
        out = bytes.fromhex(self._expect("BOARD-OUT", timeout, f"'{command}' did not finish"))
        err = bytes.fromhex(self._expect("BOARD-ERR", 10, "no error output"))
        status = int(self._expect("BOARD-STATUS", 10, "no exit status"))
        seconds = time.monotonic() - started
        module.send_signal(signal.SIGTERM)
        report, _ = module.communicate(timeout=30)
        received, frames = b"", []
        for line in report.splitlines():
            if line.startswith("module: received"):
                received = bytes.fromhex("".join(line.split(":", 2)[2].split()))
            elif line.startswith("module: frame times:"):
                frames = [float(t) for t in line.split(":", 2)[2].split()]
        return CommandResult(out.decode(), err.decode(), status, seconds, received, frames)

    def close(self):
        if self._qemu.poll() is None:
            try:
                self._qemu.stdin.write(b"poweroff\n")
                self._qemu.stdin.flush()
                self._qemu.wait(timeout=20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self._qemu.kill()
                self._qemu.wait()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
