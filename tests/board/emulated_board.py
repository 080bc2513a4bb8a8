"""Emulated ARM boards: QEMU machines that the harness reaches as it reaches
a real board, through serial lines and the board's own shell.

Each machine in MACHINES boots a Debian kernel with a small initramfs
(Debian's static armel busybox, the statically linked programs of each
build that runs there, the kernel modules the board loads). Its console and
its module's UART are pseudo-terminals on the host, which QEMU names when
it starts; from then on a serial_board.Board drives it, exactly as it
drives a board on two USB-serial cables. Booting, unplugging a USB device
and powering off are all that QEMU does. Everything a board needs comes
from Debian's packages, through package lists of the harness's own, and is
cached under <build>/board.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from console import BoardError, open_serial, readable
from serial_board import (BUILDS, PROGRAMS, QUERY_ALWAYS_BUSY, QUERY_ANSWERED, QUERY_UNSUPPORTED, BoardModule,
                          HostModule, build_targets, programs_dir, reach, run_command)

BUSYBOX_PACKAGE = "busybox-static:armel"   # ARMv5 code: runs on every board here
BOOT_SECONDS = 120
BOOT_ATTEMPTS = 2
MODULE_SIM = "jixin_module_sim"
BOARD_MODULE_SIM = f"/opt/module/{MODULE_SIM}"
# Where a board's kernel modules go in its initramfs; its init loads those
# listed in /etc/modules, in order.
MODULES_DIR = "lib/modules"


@dataclass(frozen=True)
class QemuDevice:
    """A device QEMU can unplug from the running machine and plug back."""

    id: str
    driver: str
    properties: tuple     # (name, value) pairs of device_add

    def options(self):
        return ",".join([self.driver, f"id={self.id}"] +
                        [f"{k}={'on' if v is True else v}" for k, v in self.properties])


@dataclass(frozen=True)
class GadgetModule:
    """A kernel module whose removal unplugs the port (a USB gadget)."""

    name: str
    arguments: str = ""

    def remove(self):
        """The board's command that pulls the port out."""
        return f"rmmod {self.name}"

    def insert(self):
        """The board's command that plugs it back."""
        return f"insmod /{MODULES_DIR}/{self.name}.ko {self.arguments}"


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
    port: str                # the module's port on the board
    driver: str              # the kernel driver bound to it, as sysfs names it
    wiring: tuple            # QEMU options that put the chardevs "console" and "module" on UARTs
    builds: tuple            # builds that run here; the first is /usr/bin's
    data_bits: tuple = (5, 6, 7, 8)   # character sizes the driver applies
    sigill_builds: tuple = ()         # builds whose code this core cannot run
    login: bool = False               # getty and login on the console, not a bare shell
    modules: tuple = ()               # kernel modules loaded at boot ("name arguments"), dependencies added
    line_status: str = QUERY_ANSWERED  # what the driver says to the transmitter-status query
    module_on_board: str = ""         # the module runs on the board, on this device
    replug: object = None             # QemuDevice or GadgetModule that carries the port
    refused_data_bits: tuple = ()     # sizes the driver refuses, so that tcsetattr fails

    @property
    def installed_builds(self):
        """Every build the machine's initramfs holds."""
        return self.builds + self.sigill_builds

    def facts(self):
        """What a Board on this machine knows of it."""
        return dict(programs={build: f"/opt/{build}" for build in self.installed_builds}, driver=self.driver,
                    data_bits=self.data_bits, line_status=self.line_status, sigill_builds=self.sigill_builds,
                    refused_data_bits=self.refused_data_bits, replug=self.replug)


ON_BOARD_UARTS = ("-serial", "chardev:console", "-serial", "chardev:module")
FTDI = QemuDevice("ftdi", "usb-serial", (("bus", "usb0.0"), ("chardev", "module"), ("always-plugged", True)))
FTDI_WIRING = ("-serial", "chardev:console", "-device", "qemu-xhci,id=usb0", "-device", FTDI.options())
# QEMU's FT232B model always reports a line-status byte of 0; ftdi_sio
# keeps a size of 5 as asked and refuses 6.
FTDI_FACTS = dict(driver="ftdi_sio", port="/dev/ttyUSB0", line_status=QUERY_ALWAYS_BUSY, data_bits=(5, 7, 8),
                  refused_data_bits=(6,), replug=FTDI)

MACHINES = {m.name: m for m in [
    Machine("vexpress-a9", "Cortex-A9 (ARMv7), PL011",
            ("qemu-system-arm", "-M", "vexpress-a9", "-m", "128"),
            "linux-image-armmp:armhf", "vexpress-v2p-ca9.dtb", (),
            "ttyAMA0", "/dev/ttyAMA1", "uart-pl011", ON_BOARD_UARTS,
            ("armel", "armhf", "armel-musl", "armhf-musl"), login=True),
    Machine("orangepi-pc", "Allwinner H3, Cortex-A7 (ARMv7), 8250 DesignWare",
            ("qemu-system-arm", "-M", "orangepi-pc", "-m", "1024"),
            "linux-image-armmp:armhf", "sun8i-h3-orangepi-pc.dtb",
            # Debian's tree leaves UART1 disabled.
            (("-ts", "/soc/serial@1c28400", "status", "okay"),
             ("-ts", "/aliases", "serial1", "/soc/serial@1c28400")),
            "ttyS0", "/dev/ttyS1", "dw-apb-uart", ON_BOARD_UARTS, ("armel", "armhf", "armel-musl")),
    Machine("mcimx6ul-evk", "i.MX6UL, Cortex-A7 (ARMv7), i.MX UART",
            ("qemu-system-arm", "-M", "mcimx6ul-evk", "-m", "256"),
            "linux-image-armmp:armhf", "imx6ul-14x14-evk.dtb", (),
            "ttymxc0", "/dev/ttymxc1", "imx-uart", ON_BOARD_UARTS, ("armel", "armhf", "armel-musl"),
            # The i.MX UART has no 5- or 6-bit characters: its driver keeps
            # another size instead.
            data_bits=(7, 8)),
    Machine("virt-arm64", "Cortex-A57 (ARMv8, 64-bit kernel), 8250 on PCI",
            ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            "linux-image-arm64:arm64", "", (),
            "ttyAMA0", "/dev/ttyS0", "serial",
            ("-serial", "chardev:console", "-device", "pci-serial,chardev=module"),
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
            ("-serial", "chardev:module", "-serial", "chardev:console"),
            ("armel", "armel-musl"), sigill_builds=("armhf",)),
    Machine("virt-arm64-ftdi", "Cortex-A57 (ARMv8, 64-bit kernel), FTDI USB-serial bridge on xHCI",
            ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            "linux-image-arm64:arm64", "", (), "ttyAMA0", wiring=FTDI_WIRING, builds=("arm64", "armel"),
            modules=("xhci-pci", "ftdi_sio"), **FTDI_FACTS),
    # Without highmem=off the 32-bit kernel finds no PCI, so no USB.
    Machine("virt-arm-ftdi", "Cortex-A15 (ARMv7, 32-bit kernel), FTDI USB-serial bridge on xHCI",
            ("qemu-system-arm", "-M", "virt,highmem=off", "-m", "512"),
            "linux-image-armmp:armhf", "", (), "ttyAMA0", wiring=FTDI_WIRING, builds=("armel",),
            modules=("xhci-pci", "ftdi_sio"), **FTDI_FACTS),
    # QEMU has no CDC-ACM device: the board's own USB gadget, looped back
    # through dummy_hcd, is one, with the module on the gadget's end.
    Machine("virt-arm64-acm", "Cortex-A57 (ARMv8, 64-bit kernel), CDC-ACM through a USB gadget loopback",
            ("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            "linux-image-arm64:arm64", "", (), "ttyAMA0", "/dev/ttyACM0", "cdc_acm",
            ("-serial", "chardev:console"), ("arm64",),
            modules=("dummy_hcd", "usb_f_acm", "g_serial use_acm=1", "cdc-acm"),
            line_status=QUERY_UNSUPPORTED, module_on_board="/dev/ttyGS0",
            replug=GadgetModule("g_serial", "use_acm=1")),
]}
DEFAULT_MACHINE = "vexpress-a9"


def build_machine_programs(machines):
    """Builds what the machines' initramfs hold: each build's programs, and
    the simulated module where it runs on the board."""
    builds = sorted({b for m in machines for b in m.installed_builds})
    for build in builds:
        targets = PROGRAMS + ((MODULE_SIM,) if any(m.module_on_board and m.builds[0] == build
                                                   for m in machines) else ())
        build_targets(BUILDS[build], targets)


# Debian's packages -------------------------------------------------------

class _Apt:
    """apt with package lists of the harness's own, under the board cache,
    so that no routine `apt-get update` on the host takes them away. They
    are fetched when missing, and again when a package cannot be found."""

    def __init__(self, cache):
        self.root = cache / "apt"
        architectures = sorted({m.kernel_package.partition(":")[2] for m in MACHINES.values()}
                               | {BUSYBOX_PACKAGE.partition(":")[2]})
        self.options = ["-o", f"Dir::State::Lists={self.root}/lists", "-o", f"Dir::Cache={self.root}/cache",
                        "-o", "Dir::State::status=/dev/null", "-o", "APT::Sandbox::User=root"]
        for arch in architectures:
            self.options += ["-o", f"APT::Architectures::={arch}"]
        self._updated = False

    def _apt(self, *command, cwd=None):
        return run_command([command[0], *self.options, *command[1:]], cwd=cwd)

    def update(self):
        (self.root / "lists" / "partial").mkdir(parents=True, exist_ok=True)
        (self.root / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
        self._apt("apt-get", "update", "-qq")
        self._updated = True

    def _again(self, action):
        """Runs `action`, fetching the package lists first when there are
        none, and again when it fails with lists that may be stale."""
        if not list((self.root / "lists").glob("*Packages*")):
            self.update()
        try:
            return action()
        except BoardError:
            if self._updated:
                raise
            self.update()
            return action()

    def resolve(self, package):
        """The kernel package behind a metapackage ("linux-image-armmp:armhf")."""
        name, _, arch = package.partition(":")
        if not name.startswith("linux-image-") or name[len("linux-image-"):][:1].isdigit():
            return package
        depends = self._again(lambda: self._apt("apt-cache", "depends", package)).stdout
        kernel = [line.split()[-1] for line in depends.splitlines() if "Depends: linux-image-" in line]
        if not kernel:
            raise BoardError(f"no kernel package behind {package}")
        return f"{kernel[0].split(':')[0]}:{arch}"

    def download(self, package, into):
        self._again(lambda: self._apt("apt-get", "download", "-qq", package, cwd=into))


@contextlib.contextmanager
def _locked(path):
    """One process at a time: the boards' tests prepare in parallel."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _download(cache, package):
    """Debian package file for `package` ("name:arch"), downloaded once. A
    metapackage ("linux-image-armmp") stands for the package it depends on.
    Raises one line that says what to do when it cannot be had."""
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    apt = _Apt(cache)
    try:
        package = apt.resolve(package)
        name = package.split(":")[0]
        found = sorted(debs.glob(f"{name}_*.deb"))
        if not found:
            apt.download(package, debs)
            found = sorted(debs.glob(f"{name}_*.deb"))
    except BoardError as error:
        said = [line for line in str(error).splitlines() if line.startswith(("E:", "W:"))] or [str(error)]
        raise BoardError(f"cannot get {package} from Debian's archive ({said[-1].strip()}): check the network "
                         "and that /etc/apt/sources.list names Debian 12 (bookworm) main, then run again") from None
    if not found:
        raise BoardError(f"apt-get download {package} gave no package")
    return found[-1]


def _unpacked(cache, package):
    """Directory holding the unpacked package."""
    root = cache / "unpacked" / package.replace(":", "_")
    with _locked(cache / "packages.lock"):
        if not (root / ".complete").exists():
            shutil.rmtree(root, ignore_errors=True)
            root.mkdir(parents=True)
            run_command(["dpkg-deb", "-x", str(_download(cache, package)), str(root)])
            (root / ".complete").touch()
    return root


def kernel_modules(kernel_root, wanted):
    """The module files for `wanted` ("name arguments" each) with every
    module they depend on first, from each file's depends= field (Debian's
    package has no modules.dep). Returns (name, path, arguments) in the
    order they must be loaded."""
    files = {path.stem: path for path in kernel_root.glob("lib/modules/*/kernel/**/*.ko")}
    order = []

    def add(name, arguments=""):
        if any(name == n for n, _, _ in order):
            return
        path = files.get(name) or files.get(name.replace("_", "-")) or files.get(name.replace("-", "_"))
        if path is None:
            raise BoardError(f"kernel module {name} missing under {kernel_root}")
        depends = re.search(rb"depends=([^\0]*)\0", path.read_bytes())
        for dependency in (depends.group(1).decode().split(",") if depends else []):
            if dependency:
                add(dependency)
        order.append((name, path, arguments))

    for entry in wanted:
        name, _, arguments = entry.partition(" ")
        add(name, arguments)
    return order


@dataclass(frozen=True)
class Prepared:
    """What QEMU needs to boot a machine."""

    machine: Machine
    kernel: Path
    dtb: object    # Path, or None when QEMU makes the tree
    initrd: Path


def prepare(build_dir, machine, programs=None):
    """Kernel, device tree and initramfs of `machine` (a Machine); the
    initramfs is rebuilt whenever what goes into it changes. `programs`
    maps build names to their directories (default: the builds' own)."""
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
            run_command(["fdtput", *edit[:1], str(dtb), *edit[1:]])

    init = Path(__file__).with_name("board_init.sh")
    files = {"init": init}
    for build in builds:
        for program in PROGRAMS:
            files[f"opt/{build}/{program}"] = Path(programs[build]) / program
    if machine.module_on_board:
        files[BOARD_MODULE_SIM.lstrip("/")] = Path(programs[machine.builds[0]]).parent / "tests" / MODULE_SIM
    modules = kernel_modules(kernel_root, machine.modules)
    for name, path, _ in modules:
        files[f"{MODULES_DIR}/{name}.ko"] = path
    texts = {"etc/passwd": "root::0:0:root:/root:/bin/sh\n", "etc/group": "root:x:0:\n",
             "etc/modules": "".join(f"{name} {arguments}\n" for name, _, arguments in modules)}

    digest = hashlib.sha256(f"layout 4 {builds} {texts}".encode())  # bump when the archive's layout changes
    for target, path in sorted(files.items()):
        if not path.exists():
            raise BoardError(f"{path} is missing")
        digest.update(target.encode() + path.read_bytes())
    initrd = here / f"initrd-{digest.hexdigest()[:16]}.cpio.gz"
    with _locked(here / "initrd.lock"):
        if not initrd.exists():
            _write_initramfs(initrd, busybox, files, texts, machine)
    return Prepared(machine, kernels[-1], dtb, initrd)


def _write_initramfs(initrd, busybox, files, texts, machine):
    for old in initrd.parent.glob("initrd-*.cpio.gz"):
        old.unlink()
    with tempfile.TemporaryDirectory() as staging:
        tree = Path(staging)
        for sub in ("bin", "usr/bin", "dev", "proc", "sys", "tmp", "root", "etc"):
            (tree / sub).mkdir(parents=True)
        shutil.copy2(busybox, tree / "bin" / "busybox")
        for target, path in files.items():
            (tree / target).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, tree / target)
        (tree / "init").chmod(0o755)
        for target, text in texts.items():
            (tree / target).write_text(text)
        # The machine's first build on the PATH; each build in /opt/<build>.
        for program in PROGRAMS:
            (tree / "usr" / "bin" / program).symlink_to(f"/opt/{machine.builds[0]}/{program}")
        names = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=names,
                                 capture_output=True, check=True).stdout
        partial = initrd.with_suffix(".partial")
        with partial.open("wb") as out:
            subprocess.run(["gzip", "-1"], input=archive, stdout=out, check=True)
        partial.rename(initrd)


# A running machine -------------------------------------------------------

PTY_LINE = re.compile(r"char device redirected to (\S+) \(label (\w+)\)")


class Emulator:
    """QEMU running a prepared machine, its console and module UART on
    pseudo-terminals of the host. Use as a context manager; leaving it
    powers the machine off."""

    def __init__(self, prepared):
        self.machine = machine = prepared.machine
        emulator = machine.qemu[0]
        if shutil.which(emulator) is None:
            raise BoardError(f"{emulator} is not installed: run scripts/setup as root")
        self._dir = tempfile.TemporaryDirectory(prefix="jixin-board-")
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
        self._qemu = subprocess.Popen(
            [*machine.qemu, "-kernel", str(prepared.kernel), *dtb, "-initrd", str(prepared.initrd),
             "-append", append, "-display", "none", "-monitor", "none", "-nic", "none", "-no-reboot",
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
                self._module_holder = open_serial(self.module_path)
        except BaseException:
            self.close()
            raise

    def _read_ttys(self, labels):
        found = {}
        timer = threading.Timer(30, self._qemu.kill)
        timer.start()
        try:
            for line in self._qemu.stdout:
                match = PTY_LINE.search(line)
                if match:
                    found[match.group(2)] = match.group(1)
                if all(label in found for label in labels):
                    return found
        finally:
            timer.cancel()
        raise BoardError(f"the emulator stopped before the board booted: {self.said()}")

    def said(self):
        """QEMU's last words on standard error, as one line."""
        self._log.seek(0)
        lines = [line.strip() for line in self._log.read().splitlines()
                 if line.strip() and not line.startswith(("ALSA", "alsa", "audio", "qemu: module audio"))]
        return " | ".join(lines[-3:]) or "nothing"

    def console_said(self):
        """The last of what the board wrote on its console."""
        with open(self.console_log, "rb") as log:
            log.seek(max(os.path.getsize(self.console_log) - 600, 0))
            return log.read()

    def running(self):
        return self._qemu.poll() is None

    def _qmp(self, command, arguments=None, wait_event=None, timeout=10.0):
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

    def unplug(self):
        """Pulls the machine's USB device out; returns when QEMU did it."""
        device = self.machine.replug
        return self._qmp("device_del", {"id": device.id}, wait_event="DEVICE_DELETED")

    def plug(self):
        """Plugs it in again."""
        device = self.machine.replug
        arguments = {"driver": device.driver, "id": device.id, **dict(device.properties)}
        return self._qmp("device_add", arguments)

    def close(self):
        if self._module_holder is not None:
            os.close(self._module_holder)
            self._module_holder = None
        if self._qemu.poll() is None:
            self._qemu.terminate()
            try:
                self._qemu.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self._qemu.kill()
                self._qemu.wait()
        self._qemu.stdout.close()
        self._log.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@contextlib.contextmanager
def booted(prepared, module_sim, loopback=False):
    """Boots the machine and yields the Board on it, reached through its
    console's pseudo-terminal like any other board. With `loopback` the
    module line plays a wire from the port's TX to its RX."""
    machine = prepared.machine
    for attempt in range(1, BOOT_ATTEMPTS + 1):
        with contextlib.ExitStack() as stack:
            emulator = stack.enter_context(Emulator(prepared))
            if machine.module_on_board:
                def module(shell):
                    return BoardModule(shell, BOARD_MODULE_SIM, machine.module_on_board)
            else:
                def module(shell):
                    return HostModule(module_sim, emulator.module_path, wire=loopback)
            try:
                board = stack.enter_context(reach(emulator.console_path, machine.port, machine.name, module,
                                                  prompt_timeout=BOOT_SECONDS, loopback=loopback,
                                                  emulator=emulator, **machine.facts()))
            except BoardError as error:
                if not emulator.running():
                    raise BoardError(f"the board did not boot: the emulator stopped ({emulator.said()})") from None
                failure = (f"the board did not boot: {error}; its console's log ends "
                           f"{readable(emulator.console_said())}")
                if attempt == BOOT_ATTEMPTS:
                    raise BoardError(failure) from None
                # The emulator now and then stalls a boot (raspi0 has slow
                # spells of ten times): a board that cannot boot fails twice.
                print(f"board: {machine.name}: {failure}; booting it once more", file=sys.stderr, flush=True)
                continue
            # A USB port appears a little after its drivers load at boot.
            for path in (machine.port, machine.module_on_board) if machine.modules else ():
                if path:
                    board.wait_for_port(path)
            board.boot_seconds = time.monotonic() - emulator.started
            yield board
            return
