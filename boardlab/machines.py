"""The emulated boards: one record per QEMU machine, saying how QEMU makes
it (core, memory, device tree and its edits, UART wiring), which Debian
kernel it boots, and what a board there is (its console, the module's port
and driver, the builds that run there, what the driver does with the line's
settings and the transmitter-status query, how its port can be pulled out).
"""

from dataclasses import dataclass
from typing import Any, Sequence, Tuple, Union

from .facts import BoardFacts, LineStatusQuery, Origin, Programs

# Where a board's kernel modules go in its initramfs; its init loads those
# listed in /etc/modules, in order.
MODULES_DIR = "lib/modules"


def modules_file(modules: Sequence[Tuple[str, Any, str]]) -> str:
    """/etc/modules for the kernel modules (name, file, arguments): a line
    each, loaded in that order."""
    return "".join(f"{name} {arguments}\n" for name, _, arguments in modules)


@dataclass(frozen=True)
class QemuDevice:
    """A device QEMU can unplug from the running machine and plug back."""

    id: str
    driver: str
    properties: tuple     # (name, value) pairs of device_add

    def options(self) -> str:
        return ",".join([self.driver, f"id={self.id}"] +
                        [f"{k}={'on' if v is True else v}" for k, v in self.properties])


@dataclass(frozen=True)
class GadgetModule:
    """A kernel module whose removal unplugs the port (a USB gadget)."""

    name: str
    arguments: str = ""

    def remove(self) -> str:
        """The board's command that pulls the port out."""
        return f"rmmod {self.name}"

    def insert(self) -> str:
        """The board's command that plugs it back."""
        return f"insmod /{MODULES_DIR}/{self.name}.ko {self.arguments}"


@dataclass(frozen=True, kw_only=True)
class Machine:
    """One emulated board: how QEMU makes it and what runs on it."""

    name: str
    summary: str             # core and UART, for --help and reports
    qemu: tuple              # the emulator and its machine options
    kernel_package: str      # a Debian metapackage, "name:arch"
    dtb: str = ""            # device tree in the kernel package ("" when QEMU makes one)
    dtb_edits: tuple = ()    # fdtput argument lists applied to a copy of it
    console: str
    port: str                # the module's port on the board
    driver: str              # the kernel driver bound to it, as sysfs names it
    wiring: tuple            # QEMU options that put the chardevs "console" and "module" on UARTs
    builds: tuple            # builds that run here; the first is the tool's (and /usr/bin's, see below)
    data_bits: tuple = (5, 6, 7, 8)   # character sizes the driver applies
    sigill_builds: tuple = ()         # builds whose code this core cannot run
    login: bool = False               # getty and login on the console, not a bare shell
    modules: tuple = ()               # kernel modules loaded at boot ("name arguments"), dependencies added
    line_status: LineStatusQuery = LineStatusQuery.ANSWERED  # what the driver says to the transmitter-status query
    module_on_board: str = ""         # the module runs on the board, on this device
    replug: Union[QemuDevice, GadgetModule, None] = None   # what carries the port, when it can be pulled out
    refused_data_bits: tuple = ()     # sizes the driver refuses, so that tcsetattr fails
    userland: str = "busybox"         # or "debian": Debian's own, with dpkg and users (distro.py)
    # A busybox userland's: Debian's static busybox of this architecture,
    # code the machine's core runs (armel's ARMv5 runs on every ARM here).
    busybox: str = "armel"
    # The first build linked into /usr/bin, for a person at the console; a
    # router as it ships has none there (the user copies them, docs/router.md).
    programs_on_path: bool = True
    network: str = ""                 # QEMU's model of its network card, for a board reached over SSH
    ssh_user: str = ""                # who logs in over SSH ("": the userland's user in dialout)
    fpu_emulated: bool = False        # no FPU: the kernel emulates FP instructions, and counts them in debugfs

    @property
    def installed_builds(self) -> tuple:
        """Every build the machine's initramfs holds."""
        return self.builds + self.sigill_builds

    def facts(self, loopback: bool = False) -> BoardFacts:
        """What a Board on this machine knows of it."""
        # A distribution's board gets its programs from a package, on the PATH.
        programs = ({f"{self.kernel_package.partition(':')[2]}.deb": Programs(Origin.PACKAGE)}
                    if self.userland == "debian" else
                    {build: Programs(Origin.IMAGE, f"/opt/{build}", build) for build in self.installed_builds})
        return BoardFacts(name=self.name, port=self.port, programs=programs,
                          driver=self.driver, data_bits=self.data_bits, line_status=self.line_status,
                          sigill_builds=self.sigill_builds, refused_data_bits=self.refused_data_bits,
                          loopback=loopback, fpu_emulated=self.fpu_emulated)


ON_BOARD_UARTS = ("-serial", "chardev:console", "-serial", "chardev:module")
FTDI = QemuDevice("ftdi", "usb-serial", (("bus", "usb0.0"), ("chardev", "module"), ("always-plugged", True)))
FTDI_WIRING = ("-serial", "chardev:console", "-device", "qemu-xhci,id=usb0", "-device", FTDI.options())


def ftdi_machine(**machine: Any) -> "Machine":
    """A machine whose module port is QEMU's FT232B on xHCI. The model
    always reports a line-status byte of 0; ftdi_sio keeps a size of 5 as
    asked and refuses 6."""
    return Machine(driver="ftdi_sio", port="/dev/ttyUSB0", line_status=LineStatusQuery.ALWAYS_BUSY, data_bits=(5, 7, 8),
                   refused_data_bits=(6,), replug=FTDI, wiring=FTDI_WIRING, modules=("xhci-pci", "ftdi_sio"),
                   **machine)

MACHINES = {m.name: m for m in [
    Machine(name="vexpress-a9", summary="Cortex-A9 (ARMv7), PL011",
            qemu=("qemu-system-arm", "-M", "vexpress-a9", "-m", "128"),
            kernel_package="linux-image-armmp:armhf", dtb="vexpress-v2p-ca9.dtb",
            console="ttyAMA0", port="/dev/ttyAMA1", driver="uart-pl011", wiring=ON_BOARD_UARTS,
            builds=("armel", "armhf"), login=True),
    Machine(name="orangepi-pc", summary="Allwinner H3, Cortex-A7 (ARMv7), 8250 DesignWare",
            qemu=("qemu-system-arm", "-M", "orangepi-pc", "-m", "1024"),
            kernel_package="linux-image-armmp:armhf", dtb="sun8i-h3-orangepi-pc.dtb",
            # Debian's tree leaves UART1 disabled.
            dtb_edits=(("-ts", "/soc/serial@1c28400", "status", "okay"),
                       ("-ts", "/aliases", "serial1", "/soc/serial@1c28400")),
            console="ttyS0", port="/dev/ttyS1", driver="dw-apb-uart", wiring=ON_BOARD_UARTS,
            builds=("armel", "armhf")),
    Machine(name="mcimx6ul-evk", summary="i.MX6UL, Cortex-A7 (ARMv7), i.MX UART",
            qemu=("qemu-system-arm", "-M", "mcimx6ul-evk", "-m", "256"),
            kernel_package="linux-image-armmp:armhf", dtb="imx6ul-14x14-evk.dtb",
            console="ttymxc0", port="/dev/ttymxc1", driver="imx-uart", wiring=ON_BOARD_UARTS,
            builds=("armel", "armhf"),
            # The i.MX UART has no 5- or 6-bit characters: its driver keeps
            # another size instead.
            data_bits=(7, 8)),
    Machine(name="virt-arm64", summary="Cortex-A57 (ARMv8, 64-bit kernel), 8250 on PCI",
            qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            kernel_package="linux-image-arm64:arm64",
            console="ttyAMA0", port="/dev/ttyS0", driver="serial",
            wiring=("-serial", "chardev:console", "-device", "pci-serial,chardev=module"),
            builds=("arm64", "armel", "armhf")),
    Machine(name="raspi0", summary="BCM2835, ARM1176 (ARMv6), PL011",
            qemu=("qemu-system-arm", "-M", "raspi0"),
            kernel_package="linux-image-rpi:armel", dtb="bcm2835-rpi-zero.dtb",
            # Enable the mini UART for the console; QEMU has no ASB block,
            # which the power driver faults on, so its range goes.
            dtb_edits=(("-ts", "/soc/serial@7e215040", "status", "okay"),
                       ("-tx", "/soc/watchdog@7e100000", "reg", "7e100000", "114"),
                       ("-ts", "/soc/watchdog@7e100000", "reg-names", "pm")),
            # The module on the PL011: the mini UART has no parity and no
            # second stop bit, and QEMU's model of it is unreliable.
            console="ttyS1", port="/dev/ttyAMA0", driver="uart-pl011",
            wiring=("-serial", "chardev:module", "-serial", "chardev:console"),
            builds=("armel", "armel-glibc"), sigill_builds=("armhf",)),
    ftdi_machine(name="virt-arm64-ftdi", summary="Cortex-A57 (ARMv8, 64-bit kernel), FTDI USB-serial bridge on xHCI",
                 qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
                 kernel_package="linux-image-arm64:arm64", console="ttyAMA0", builds=("arm64", "armel")),
    # Without highmem=off the 32-bit kernel finds no PCI, so no USB.
    ftdi_machine(name="virt-arm-ftdi", summary="Cortex-A15 (ARMv7, 32-bit kernel), FTDI USB-serial bridge on xHCI",
                 qemu=("qemu-system-arm", "-M", "virt,highmem=off", "-m", "512"),
                 kernel_package="linux-image-armmp:armhf", console="ttyAMA0", builds=("armel",)),
    # QEMU has no CDC-ACM device: the board's own USB gadget, looped back
    # through dummy_hcd, is one, with the module on the gadget's end.
    Machine(name="virt-arm64-acm", summary="Cortex-A57 (ARMv8, 64-bit kernel), CDC-ACM through a USB gadget loopback",
            qemu=("qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"),
            kernel_package="linux-image-arm64:arm64", console="ttyAMA0", port="/dev/ttyACM0", driver="cdc_acm",
            wiring=("-serial", "chardev:console"), builds=("arm64",),
            modules=("dummy_hcd", "usb_f_acm", "g_serial use_acm=1", "cdc-acm"),
            line_status=LineStatusQuery.UNSUPPORTED, module_on_board="/dev/ttyGS0",
            replug=GadgetModule("g_serial", "use_acm=1")),
    # A MIPS gateway's core: a 24Kc has no FPU, as OpenWrt's routers; the
    # kernel's FPU emulator stands in for one (only the board's busybox,
    # which is Debian's hard-float code, needs it). Its two 16550As are the
    # southbridge's, under the 8250 driver. It starts as a router ships:
    # nothing of ours in /usr/bin.
    # Its PCnet card carries Debian's dropbear, with scp and no SFTP server,
    # as on a router, for root; the card's boot ROM, which nothing here
    # boots from, is left out (Debian has it in ipxe-qemu).
    Machine(name="malta", summary="MIPS 24Kc (MIPS32r2, no FPU, little-endian), 16550A",
            qemu=("qemu-system-mipsel", "-M", "malta", "-cpu", "24Kc", "-m", "256", "-vga", "none",
                  "-global", "pcnet.romfile="),
            kernel_package="linux-image-4kc-malta:mipsel",
            console="ttyS0", port="/dev/ttyS1", driver="serial8250", wiring=ON_BOARD_UARTS,
            builds=("mipsel",), login=True, fpu_emulated=True, busybox="mipsel", programs_on_path=False,
            network="pcnet", modules=("pcnet32",), ssh_user="root"),
    # A distribution's board: Debian's armhf userland on the vexpress-a9's
    # hardware. Its programs come as the armhf package, installed with dpkg.
    Machine(name="debian-armhf", summary="Cortex-A9 (ARMv7), PL011, Debian 12's armhf userland",
            qemu=("qemu-system-arm", "-M", "vexpress-a9", "-m", "512"),
            kernel_package="linux-image-armmp:armhf", dtb="vexpress-v2p-ca9.dtb",
            console="ttyAMA0", port="/dev/ttyAMA1", driver="uart-pl011", wiring=ON_BOARD_UARTS,
            builds=(), login=True, userland="debian",
            # Its SMSC LAN9118 carries an SSH server, for the board suite over SSH.
            network="lan9118", modules=("smsc911x",)),
]}
DEFAULT_MACHINE = "vexpress-a9"
