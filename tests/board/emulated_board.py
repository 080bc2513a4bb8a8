"""Emulated ARM boards for end-to-end runs of the programs.

Each machine in MACHINES boots a Debian kernel in QEMU with a small
initramfs (Debian's static armel busybox and the statically linked
programs of each build that runs there). One UART is the console, driven by
this module; the module's UART is a UNIX socket on the host where a
simulated module connects for each command. Everything a board needs comes
from Debian's packages and is cached under <build>/board.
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
BUSYBOX_PACKAGE = "busybox-static:armel"   # ARMv5 code: runs on every board here
PROGRAMS = ("jixin_reboot", "jixin_watch")
BOOT_SECONDS = 120
# Builds of the programs: name -> CMake preset.
BUILDS = {"armel": "arm", "armhf": "armhf", "arm64": "arm64", "armel-musl": "arm-musl", "armhf-musl": "armhf-musl"}


@dataclass(frozen=True)
class Machine:
    """One emulated board: how QEMU makes it and what runs on it."""

    name: str
    summary: str             # core and UART, for --help and reports
    qemu: tuple              # the emulator and its machine options
    kernel_package: str      # a Debian metapackage, "name:arch"
    dtb: str                 # device tree in the kernel package ("" when QEMU makes one)
    dtb_edits: tuple         # fdtput argument lists applied to a copy of it
    console: str
    port: str                # the module's UART on the board
    driver: str              # the kernel driver bound to it, as sysfs names it
    wiring: tuple            # QEMU options for the UARTs: {console} and {socket}
    builds: tuple            # builds that run here; the first is /usr/bin's
    data_bits: tuple = (5, 6, 7, 8)   # character sizes the driver can apply
    sigill_builds: tuple = ()         # builds whose code this core cannot run

    @property
    def installed_builds(self):
        """Every build the machine's initramfs holds."""
        return self.builds + self.sigill_builds


CONSOLE_THEN_MODULE = ("-serial", "{console}", "-serial", "unix:{socket},server=on,wait=off")

MACHINES = {m.name: m for m in [
    Machine("vexpress-a9", "Cortex-A9 (ARMv7), PL011",
            ("qemu-system-arm", "-M", "vexpress-a9", "-m", "128"),
            "linux-image-armmp:armhf", "vexpress-v2p-ca9.dtb", (),
            "ttyAMA0", "/dev/ttyAMA1", "uart-pl011", CONSOLE_THEN_MODULE,
            ("armel", "armhf", "armel-musl", "armhf-musl")),
    Machine("orangepi-pc", "Allwinner H3, Cortex-A7 (ARMv7), 8250 DesignWare",
            ("qemu-system-arm", "-M", "orangepi-pc", "-m", "1024"),
            "linux-image-armmp:armhf", "sun8i-h3-orangepi-pc.dtb",
            # Debian's tree leaves UART1 disabled.
            (("-ts", "/soc/serial@1c28400", "status", "okay"),
             ("-ts", "/aliases", "serial1", "/soc/serial@1c28400")),
            "ttyS0", "/dev/ttyS1", "dw-apb-uart", CONSOLE_THEN_MODULE, ("armel", "armhf", "armel-musl")),
    Machine("mcimx6ul-evk", "i.MX6UL, Cortex-A7 (ARMv7), i.MX UART",
            ("qemu-system-arm", "-M", "mcimx6ul-evk", "-m", "256"),
            "linux-image-armmp:armhf", "imx6ul-14x14-evk.dtb", (),
            "ttymxc0", "/dev/ttymxc1", "imx-uart", CONSOLE_THEN_MODULE, ("armel", "armhf", "armel-musl"),
            # The i.MX UART has no 5- or 6-bit characters: its driver keeps
            # another size instead.
            data_bits=(7, 8)),
    Machine("virt-arm64", "Cortex-A57 (ARMv8, 64-bit kernel), 8250 on PCI",
            ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            "linux-image-arm64:arm64", "", (),
            "ttyAMA0", "/dev/ttyS0", "serial",
            ("-serial", "{console}", "-chardev", "socket,id=module,path={socket},server=on,wait=off",
             "-device", "pci-serial,chardev=module"),
            ("arm64", "armel", "armhf", "armel-musl")),
    Machine("raspi0", "BCM2835, ARM1176 (ARMv6), PL011",
            ("qemu-system-arm", "-M", "raspi0"),
            "linux-image-rpi:armel", "bcm2835-rpi-zero.dtb",
            # Enable the mini UART for the console; QEMU has no ASB block,
            # which the power driver faults on, so its range goes.
            (("-ts", "/soc/serial@7e215040", "status", "okay"),
             ("-tx", "/soc/watchdog@7e100000", "reg", "7e100000", "114"),
             ("-ts", "/soc/watchdog@7e100000", "reg-names", "pm")),
            # The module on the PL011: the mini UART has no parity and no
            # second stop bit, and QEMU's model of it is unreliable.
            "ttyS1", "/dev/ttyAMA0", "uart-pl011",
            ("-serial", "unix:{socket},server=on,wait=off", "-serial", "{console}"),
            ("armel", "armel-musl"), sigill_builds=("armhf",)),
]}
DEFAULT_MACHINE = "vexpress-a9"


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


def programs_dir(build):
    return SOURCE_DIR / "build" / BUILDS[build] / "tools"


def build_programs(builds):
    """Builds the statically linked programs of each build, into
    programs_dir(build)."""
    for build in builds:
        preset = BUILDS[build]
        _run(["cmake", "--preset", preset], cwd=SOURCE_DIR)
        _run(["cmake", "--build", "--preset", preset, "--target", *PROGRAMS], cwd=SOURCE_DIR)


def _download(cache, package):
    """Debian package file for `package` ("name:arch"), downloaded once. A
    metapackage ("linux-image-armmp") stands for the package it depends on.
    The architecture is named to apt alone, so that it need not be a dpkg
    architecture of the host."""
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    name, _, arch = package.partition(":")
    apt_arch = ["-o", f"APT::Architectures::={arch}"] if arch else []
    if name.startswith("linux-image-") and not name[len("linux-image-"):][:1].isdigit():
        depends = _run(["apt-cache", *apt_arch, "depends", package]).stdout
        kernel = [l.split()[-1] for l in depends.splitlines() if "Depends: linux-image-" in l]
        if not kernel:
            raise BoardError(f"no kernel package behind {package}: run sudo scripts/setup")
        name = kernel[0].split(":")[0]
        package = f"{name}:{arch}" if arch else name
    found = sorted(debs.glob(f"{name}_*.deb"))
    if not found:
        _run(["apt-get", *apt_arch, "download", package], cwd=debs)
        found = sorted(debs.glob(f"{name}_*.deb"))
    if not found:
        raise BoardError(f"apt-get download {package} gave no package")
    return found[-1]


def _unpacked(cache, package):
    """Directory holding the unpacked package."""
    root = cache / "unpacked" / package.replace(":", "_")
    if not (root / ".complete").exists():
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        _run(["dpkg-deb", "-x", str(_download(cache, package)), str(root)])
        (root / ".complete").touch()
    return root


@dataclass(frozen=True)
class Prepared:
    """What QEMU needs to boot a machine."""

    machine: Machine
    kernel: Path
    dtb: object    # Path, or None when QEMU makes the tree
    initrd: Path


def prepare(build_dir, machine, programs=None):
    """Kernel, device tree and initramfs of `machine` (a Machine); the
    initramfs is rebuilt whenever the programs or the board's init change.
    `programs` maps build names to their directories (default: the builds'
    own directories)."""
    cache = Path(build_dir) / "board"
    builds = machine.installed_builds
    programs = programs or {build: programs_dir(build) for build in builds}
    kernel_root = _unpacked(cache, machine.kernel_package)
    busybox = _unpacked(cache, BUSYBOX_PACKAGE) / "bin" / "busybox"
    kernels = sorted((kernel_root / "boot").glob("vmlinuz-*"))
    if not kernels:
        raise BoardError(f"no kernel under {kernel_root}")
    here = cache / machine.name
    here.mkdir(parents=True, exist_ok=True)
    dtb = None
    if machine.dtb:
        found = sorted(kernel_root.glob(f"usr/lib/linux-image-*/{machine.dtb}"))
        if not found:
            raise BoardError(f"device tree {machine.dtb} missing under {kernel_root}")
        dtb = here / machine.dtb
        shutil.copy2(found[-1], dtb)
        for edit in machine.dtb_edits:
            _run(["fdtput", *edit[:1], str(dtb), *edit[1:]])

    init = Path(__file__).with_name("board_init.sh")
    inputs = [init] + [Path(programs[b]) / p for b in builds for p in PROGRAMS]
    digest = hashlib.sha256(f"layout 3 {builds}".encode())  # bump when the archive's layout changes
    for path in inputs:
        if not path.exists():
            raise BoardError(f"{path} is missing")
        digest.update(path.read_bytes())
    initrd = here / f"initrd-{digest.hexdigest()[:16]}.cpio.gz"
    if not initrd.exists():
        for old in here.glob("initrd-*.cpio.gz"):
            old.unlink()
        with tempfile.TemporaryDirectory() as staging:
            tree = Path(staging)
            for sub in ("bin", "usr/bin", "dev", "proc", "sys", "tmp"):
                (tree / sub).mkdir(parents=True)
            shutil.copy2(busybox, tree / "bin" / "busybox")
            shutil.copy2(init, tree / "init")
            (tree / "init").chmod(0o755)
            # Each build in /opt/<build>; the machine's first build on the PATH.
            for build in builds:
                (tree / "opt" / build).mkdir(parents=True)
                for program in PROGRAMS:
                    shutil.copy2(Path(programs[build]) / program, tree / "opt" / build / program)
            for program in PROGRAMS:
                (tree / "usr" / "bin" / program).symlink_to(f"/opt/{machine.builds[0]}/{program}")
            files = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
            archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=files,
                                     capture_output=True, check=True).stdout
            partial = initrd.with_suffix(".partial")
            subprocess.run(["gzip", "-1"], input=archive, stdout=partial.open("wb"), check=True)
            partial.rename(initrd)
    return Prepared(machine, kernels[-1], dtb, initrd)


class Board:
    """A booted board. Use as a context manager; it powers off on exit."""

    def __init__(self, prepared, module_sim):
        self.machine = prepared.machine
        self.module_sim = str(module_sim)
        emulator = self.machine.qemu[0]
        if shutil.which(emulator) is None:
            raise BoardError(f"{emulator} is not installed: run sudo scripts/setup")
        self._dir = tempfile.TemporaryDirectory(prefix="jixin-board-")
        self.socket = os.path.join(self._dir.name, "module.sock")
        self._lines = queue.Queue()
        self._log = []
        self.boot_seconds = None
        wiring = [w.format(console="stdio", socket=self.socket) for w in self.machine.wiring]
        dtb = ["-dtb", str(prepared.dtb)] if prepared.dtb else []
        started = time.monotonic()
        self._qemu = subprocess.Popen(
            [*self.machine.qemu, "-kernel", str(prepared.kernel), *dtb, "-initrd", str(prepared.initrd),
             "-append", f"console={self.machine.console},115200 quiet loglevel=1 panic=-1",
             "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot", *wiring],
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
            # A console may put stray bytes before the first line's marker.
            at = line.find(prefix)
            if at >= 0:
                return line[at + len(prefix):].strip()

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
        `script` on the machine's port (a silent module when None)."""
        module = self._start_module(script or ModuleScript())
        try:
            started = time.monotonic()
            self._qemu.stdin.write((command + "\n").encode())
            self._qemu.stdin.flush()
            out = bytes.fromhex(self._expect("BOARD-OUT", timeout, f"'{command}' did not finish"))
            err = bytes.fromhex(self._expect("BOARD-ERR", 10, "no error output"))
            status = int(self._expect("BOARD-STATUS", 10, "no exit status"))
            seconds = time.monotonic() - started
            module.send_signal(signal.SIGTERM)
            report, _ = module.communicate(timeout=30)
        finally:
            # However the command ended, the module goes with it.
            if module.poll() is None:
                module.kill()
                module.communicate()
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
        for pipe in (self._qemu.stdin, self._qemu.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
