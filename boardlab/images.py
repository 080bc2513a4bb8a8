"""What QEMU needs to boot an emulated board: Debian's kernel and device
tree, and a small initramfs (Debian's static armel busybox, the statically
linked programs of each build that runs there, the kernel modules the board
loads, board_init.sh as its /init). Everything comes from Debian's packages,
through package lists of the harness's own, and is cached under
<build>/board.
"""

import hashlib
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union

from . import distro, host
from .builds import BUILDS, MODULE_SIM, PROGRAMS, build_targets, programs_dir, run_command
from .errors import BoardError
from .machines import MACHINES, MODULES_DIR, Machine, modules_file

T = TypeVar("T")

# Debian's static busybox of the architecture the machine names: mipsel's
# hard-float code on an FPU-less core goes through the kernel's FPU
# emulator, as the board's own userland would not.
def busybox_package(machine: Machine) -> str:
    return f"busybox-static:{machine.busybox}"

BOARD_MODULE_SIM = f"/opt/module/{MODULE_SIM}"
# A small board on the network has the SSH server of a router: Debian's
# dropbear, and scp for `scp -O` (OpenWrt's dropbear has one built in;
# Debian's comes with OpenSSH's client, of which only scp goes in). No SFTP
# server, as on a router.
ROUTER_SERVER = "dropbear-bin"
ROUTER_SCP = ("openssh-client", "usr/bin/scp")


def build_machine_programs(machines: Iterable[Machine]) -> None:
    """Builds what the machines' initramfs hold: each build's programs, and
    the simulated module where it runs on the board."""
    machines = list(machines)
    builds = sorted({b for m in machines for b in m.installed_builds})
    for build in builds:
        targets = PROGRAMS + ((MODULE_SIM,) if any(m.module_on_board and m.builds[0] == build
                                                   for m in machines) else ())
        # One at a time: two tools that configure one build tree at once
        # break it.
        with host.exclusive(programs_dir(build).parent.with_name(f".{BUILDS[build]}.lock")):
            build_targets(BUILDS[build], targets)


# Debian's packages -------------------------------------------------------

class Apt:
    """apt with package lists of the harness's own, under the board cache,
    so that no routine `apt-get update` on the host takes them away. They
    are fetched when missing, and again when a package cannot be found."""

    def __init__(self, cache: Path) -> None:
        self.root = cache / "apt"
        architectures = sorted({m.kernel_package.partition(":")[2] for m in MACHINES.values()}
                               | {busybox_package(m).partition(":")[2] for m in MACHINES.values()})
        self.options = ["-o", f"Dir::State::Lists={self.root}/lists", "-o", f"Dir::Cache={self.root}/cache",
                        "-o", "Dir::State::status=/dev/null", "-o", "APT::Sandbox::User=root"]
        for arch in architectures:
            self.options += ["-o", f"APT::Architectures::={arch}"]
        self.updated = False

    def _apt(self, *command: str, cwd: Optional[Path] = None) -> "subprocess.CompletedProcess[str]":
        return run_command([command[0], *self.options, *command[1:]], cwd=cwd)

    def update(self) -> None:
        (self.root / "lists" / "partial").mkdir(parents=True, exist_ok=True)
        (self.root / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
        self._apt("apt-get", "update", "-qq")
        self.updated = True

    def _again(self, action: Callable[[], T]) -> T:
        """Runs `action`, fetching the package lists first when there are
        none, and again when it fails with lists that may be stale."""
        if not list((self.root / "lists").glob("*Packages*")):
            self.update()
        try:
            return action()
        except BoardError:
            if self.updated:
                raise
            self.update()
            return action()

    def resolve(self, package: str) -> str:
        """The kernel package behind a metapackage ("linux-image-armmp:armhf")."""
        name, _, arch = package.partition(":")
        # A versioned package ("linux-image-6.1.0-37-armmp") is the kernel
        # itself; a flavour may start with a digit too ("4kc-malta").
        if not name.startswith("linux-image-") or re.match(r"\d+\.\d+", name[len("linux-image-"):]):
            return package
        depends = self._again(lambda: self._apt("apt-cache", "depends", package)).stdout
        kernel = [line.split()[-1] for line in depends.splitlines() if "Depends: linux-image-" in line]
        if not kernel:
            raise BoardError(f"no kernel package behind {package}")
        return f"{kernel[0].split(':')[0]}:{arch}"

    def download(self, package: str, into: Path) -> None:
        self._again(lambda: self._apt("apt-get", "download", "-qq", package, cwd=into))

    def download_exact(self, packages: Sequence[Tuple[str, str, str]], arch: str, into: Path) -> None:
        """Downloads each (name, version, architecture) into `into`."""
        specs = [f"{name}:{package_arch}={version}" for name, version, package_arch in packages]
        self._again(lambda: self._apt("apt-get", "-o", f"APT::Architecture={arch}", "download", "-qq", *specs,
                                      cwd=into))

    def simulate_install(self, packages: Sequence[str], arch: str) -> str:
        """What `apt-get install packages` would install on an empty
        system of `arch`, without recommended packages: apt's own lines."""
        return self._again(lambda: self._apt("apt-get", "-o", f"APT::Architecture={arch}", "-s", "install",
                                             "--no-install-recommends", *packages)).stdout


def download(cache: Path, package: str) -> Path:
    """Debian package file for `package` ("name:arch"), downloaded once. A
    metapackage ("linux-image-armmp") stands for the package it depends on.
    Raises one line that says what to do when it cannot be had."""
    debs = cache / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    apt = Apt(cache)
    try:
        package = apt.resolve(package)
        # The same package for two architectures (busybox for ARM and
        # MIPS boards) lies side by side: its file name says which.
        name, _, arch = package.partition(":")
        pattern = f"{name}_*_{arch}.deb" if arch else f"{name}_*.deb"
        found = sorted(debs.glob(pattern))
        if not found:
            apt.download(package, debs)
            found = sorted(debs.glob(pattern))
    except BoardError as error:
        raise _cannot_get(f"{package} from Debian's archive", error) from None
    if not found:
        raise BoardError(f"apt-get download {package} gave no package")
    return found[-1]


def _cannot_get(what: str, error: BoardError) -> BoardError:
    """apt's failure as one line that says what to do."""
    apt_lines = [line for line in str(error).splitlines() if line.startswith(("E:", "W:"))] or [str(error)]
    return BoardError(f"cannot get {what} ({apt_lines[-1].strip()}): check the network and that "
                      "/etc/apt/sources.list names Debian 12 (bookworm) main, then run again")


def unpacked(cache: Path, package: str) -> Path:
    """Directory holding the unpacked package."""
    root = cache / "unpacked" / package.replace(":", "_")
    with host.exclusive(cache / "packages.lock"):
        if not (root / ".complete").exists():
            shutil.rmtree(root, ignore_errors=True)
            root.mkdir(parents=True)
            run_command(["dpkg-deb", "-x", str(download(cache, package)), str(root)])
            (root / ".complete").touch()
    return root


def kernel_modules(kernel_root: Path, wanted: Iterable[str]) -> List[Tuple[str, Path, str]]:
    """The module files for `wanted` ("name arguments" each) with every
    module they depend on first, from each file's depends= field (Debian's
    package has no modules.dep). Returns (name, path, arguments) in the
    order they must be loaded."""
    files = {path.stem: path for path in kernel_root.glob("lib/modules/*/kernel/**/*.ko")}
    order: List[Tuple[str, Path, str]] = []

    def add(name: str, arguments: str = "") -> None:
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
    dtb: Optional[Path]    # None when QEMU makes the tree
    initrd: Path


def prepare(build_dir: Union[str, Path], machine: Machine,
            programs: Optional[Dict[str, Path]] = None) -> Prepared:
    """Kernel, device tree and initramfs of `machine` (a Machine); the
    initramfs is rebuilt whenever what goes into it changes. `programs`
    maps build names to their directories (default: the builds' own)."""
    cache = Path(build_dir) / "board"
    builds = machine.installed_builds
    programs = programs or {build: programs_dir(build) for build in builds}
    kernel_root = unpacked(cache, machine.kernel_package)
    busybox = unpacked(cache, busybox_package(machine)) / "bin" / "busybox"
    # MIPS kernels come as an ELF image (vmlinux), which QEMU's malta loads.
    kernels = sorted((kernel_root / "boot").glob("vmlinu[xz]-*"))
    if not kernels:
        raise BoardError(f"no kernel under {kernel_root}")
    here = cache / machine.name
    here.mkdir(parents=True, exist_ok=True)
    dtb: Optional[Path] = None
    if machine.dtb:
        found = sorted(kernel_root.glob(f"usr/lib/linux-image-*/{machine.dtb}"))
        if not found:
            raise BoardError(f"device tree {machine.dtb} missing under {kernel_root}")
        dtb = here / machine.dtb
        shutil.copy2(found[-1], dtb)
        for edit in machine.dtb_edits:
            run_command(["fdtput", *edit[:1], str(dtb), *edit[1:]])

    modules = kernel_modules(kernel_root, machine.modules)
    if machine.userland == "debian":
        return Prepared(machine, kernels[-1], dtb, _debian_initramfs(cache, machine, here, modules))

    router = _packages(cache, machine, (ROUTER_SERVER, ROUTER_SCP[0]), only=(ROUTER_SCP[0],)) \
        if machine.network else []
    init = Path(__file__).with_name("board_init.sh")
    files = {"init": init}
    for build in builds:
        for program in PROGRAMS:
            files[f"opt/{build}/{program}"] = Path(programs[build]) / program
    if machine.module_on_board:
        files[BOARD_MODULE_SIM.lstrip("/")] = Path(programs[machine.builds[0]]).parent / "tests" / MODULE_SIM
    for name, path, _ in modules:
        files[f"{MODULES_DIR}/{name}.ko"] = path
    texts = {"etc/passwd": "root::0:0:root:/root:/bin/sh\n", "etc/group": "root:x:0:\n",
             "etc/modules": modules_file(modules)}

    # bump the layout when the archive's changes
    digest = hashlib.sha256(f"layout 5 {builds} {texts} {[deb.name for deb in router]}"
                            f"{'' if machine.programs_on_path else ' off the PATH'}".encode())
    for target, path in sorted(files.items()):
        if not path.exists():
            raise BoardError(f"{path} is missing")
        digest.update(target.encode() + path.read_bytes())
    digest.update(busybox.read_bytes())
    initrd = _initramfs_once(here, digest, lambda tree: _busybox_tree(tree, busybox, files, texts, machine, router))
    return Prepared(machine, kernels[-1], dtb, initrd)


def _packages(cache: Path, machine: Machine, packages: Sequence[str], only: Sequence[str] = (),
              what: str = "") -> List[Path]:
    """Debian's packages for the machine's architecture, each with what it
    depends on, downloaded once; of those named in `only`, the package
    alone. `what` names them in the error when they cannot be had."""
    arch = distro.arch_of(machine)
    apt = Apt(cache)
    debs_dir = cache / "debs"
    debs_dir.mkdir(parents=True, exist_ok=True)
    with host.exclusive(cache / "packages.lock"):
        try:
            found = distro.package_names(apt, arch, [p for p in packages if p not in only])
            for alone in only:
                found += [p for p in distro.package_names(apt, arch, (alone,)) if p[0] == alone]
            missing = [p for p in found if not distro.deb_file(debs_dir, *p).exists()]
            if missing:
                apt.download_exact(missing, arch, debs_dir)
        except BoardError as error:
            raise _cannot_get(what or f"{' '.join(packages)} for {arch}", error) from None
    return [distro.deb_file(debs_dir, *p) for p in found]


def _debian_initramfs(cache: Path, machine: Machine, here: Path, modules: List[Tuple[str, Path, str]]) -> Path:
    """The initramfs of a machine with Debian's own userland (distro.py),
    made again when a package or the way it is made changes."""
    debs = _packages(cache, machine, distro.PACKAGES, what=f"Debian's {distro.arch_of(machine)} userland")
    init = Path(__file__).with_name("distro_init.sh")
    made_by = [Path(distro.__file__), init]
    digest = hashlib.sha256(" ".join(deb.name for deb in debs).encode())
    for path in made_by + [path for _, path, _ in modules]:
        digest.update(path.read_bytes())
    return _initramfs_once(here, digest, lambda tree: distro.write_tree(tree, debs, init, modules))


def _initramfs_once(here: Path, digest: "hashlib._Hash", fill: Callable[[Path], None]) -> Path:
    """The initramfs named by `digest` in `here`, made by `fill(tree)` when
    it is not there yet (the older ones go): one process at a time."""
    initrd = here / f"initrd-{digest.hexdigest()[:16]}.cpio.gz"
    with host.exclusive(here / "initrd.lock"):
        if not initrd.exists():
            for old in here.glob("initrd-*.cpio.gz"):
                old.unlink()
            with tempfile.TemporaryDirectory() as staging:
                fill(Path(staging))
                _archive(Path(staging), initrd)
    return initrd


def _archive(tree: Path, initrd: Path) -> None:
    """The tree as a gzipped newc cpio, every file owned by root, written
    under a temporary name until it is whole."""
    names = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
    archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=tree, input=names,
                             capture_output=True, check=True).stdout
    partial = initrd.with_suffix(".partial")
    with partial.open("wb") as out:
        subprocess.run(["gzip", "-1"], input=archive, stdout=out, check=True)
    partial.rename(initrd)


def _busybox_tree(tree: Path, busybox: Path, files: Dict[str, Path], texts: Dict[str, str],
                  machine: Machine, router: Sequence[Path] = ()) -> None:
    """A small board's root: busybox, the files and texts given, and the
    machine's first build on the PATH; each build in /opt/<build>; the
    router's SSH server from its packages (`router`)."""
    for sub in ("bin", "usr/bin", "dev", "proc", "sys", "tmp", "root", "etc"):
        (tree / sub).mkdir(parents=True)
    shutil.copy2(busybox, tree / "bin" / "busybox")
    for target, path in files.items():
        (tree / target).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, tree / target)
    (tree / "init").chmod(0o755)
    for target, text in texts.items():
        (tree / target).write_text(text)
    for program in PROGRAMS if machine.programs_on_path else ():
        (tree / "usr" / "bin" / program).symlink_to(f"/opt/{machine.builds[0]}/{program}")
    scp = [deb for deb in router if deb.name.startswith(f"{ROUTER_SCP[0]}_")]
    distro.unpack(tree, [deb for deb in router if deb not in scp])
    for deb in scp:
        with tempfile.TemporaryDirectory() as unpacked:
            subprocess.run(["dpkg-deb", "-x", str(deb), unpacked], check=True)
            shutil.copy2(Path(unpacked) / ROUTER_SCP[1], tree / ROUTER_SCP[1])
