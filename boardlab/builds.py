"""The builds of the programs that boards run: which build suits which
board, building them with CMake, and the stripped programs a board gets.
Also the host's own simulated module, which plays the module on the line."""

import logging
import re
import subprocess
import tempfile
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from .errors import BoardError
from .programs import PROGRAMS

log = logging.getLogger(__name__)

SOURCE_DIR = Path(__file__).resolve().parents[1]
# Builds of the programs: name -> CMake preset. Each core's is the small
# one; armel-glibc is the same ARM code on Debian's glibc and libstdc++.
BUILDS = {"armel": "arm", "armhf": "armhf", "arm64": "arm64", "mips": "mips", "mipsel": "mipsel",
          "riscv64": "riscv64", "amd64": "amd64", "armel-glibc": "arm-glibc"}
MODULE_SIM = "jixin_module_sim"


def programs_dir(build: str) -> Path:
    return SOURCE_DIR / "build" / BUILDS[build] / "tools"


def run_command(command: Sequence[Union[str, Path]], **kwargs: Any) -> "subprocess.CompletedProcess[str]":
    """Runs a host tool; its failure is a BoardError with what it said."""
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    except FileNotFoundError as error:
        raise BoardError(f"{command[0]} is not installed: run scripts/setup as root") from error
    except subprocess.CalledProcessError as error:
        raise BoardError(f"{' '.join(map(str, command))} failed:\n{error.stderr.strip()}") from error


def build_targets(preset: str, targets: Iterable[str]) -> None:
    run_command(["cmake", "--preset", preset], cwd=SOURCE_DIR)
    run_command(["cmake", "--build", "--preset", preset, "--target", *targets], cwd=SOURCE_DIR)


def build_programs(builds: Iterable[str]) -> None:
    """Builds the statically linked programs of each build, into
    programs_dir(build)."""
    for build in builds:
        build_targets(BUILDS[build], PROGRAMS)


def strip_tool(build: str) -> str:
    """The build's own strip, as its toolchain file set it."""
    cache = (programs_dir(build).parent / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines() if line.startswith("CMAKE_STRIP:"))


def stripped(build: str, program: str) -> bytes:
    """The program as a board gets it: without its symbols, as the packages
    install it."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / program
        run_command([strip_tool(build), "-o", str(out), str(programs_dir(build) / program)])
        return out.read_bytes()


def builds_for(machine: str, little_endian: Optional[bool] = None) -> List[str]:
    """The builds that run on a board whose `uname -m` says `machine`, the
    one to pick first: on a 64-bit ARM kernel arm64, then the 32-bit ones
    it runs too; on a 32-bit ARM one armel (every core), then armhf for
    ARMv7 and later; on MIPS (`mips`, or `mips64` for a 64-bit kernel,
    which runs 32-bit programs too) the build of the byte order of the
    board's own programs; riscv64; amd64 on x86-64. None for other cores,
    or for MIPS when its byte order is not known."""
    arm32 = ["armel", "armel-glibc"]
    armv7 = ["armel", "armhf", "armel-glibc"]
    if machine in ("aarch64", "arm64"):
        return ["arm64"] + armv7
    found = re.fullmatch(r"arm(?:v(\d+)[a-z]*l)?", machine)
    if found:
        return armv7 if found.group(1) and int(found.group(1)) >= 7 else arm32
    if machine in ("mips", "mips64") and little_endian is not None:
        return ["mipsel" if little_endian else "mips"]
    return {"riscv64": ["riscv64"], "x86_64": ["amd64"]}.get(machine, [])


def pick_build(machine: str, little_endian: Optional[bool] = None) -> str:
    """The build to send a board whose `uname -m` says `machine`."""
    found = builds_for(machine, little_endian)
    if not found:
        why = "its byte order could not be read" if machine.startswith("mips") else \
            "there are builds for ARM, MIPS, RISC-V and x86-64 only"
        raise BoardError(f"no build for a board whose core is '{machine}': {why}")
    return found[0]


def _packaged(build_dir: Union[str, Path], build: str, generator: str) -> Path:
    """A build's packages as cpack makes them (`generator`: DEB or TGZ),
    built or brought up to date in a build of their own under the board
    cache, without tests, taking the C library of the build's preset."""
    preset = BUILDS[build]
    out = Path(build_dir).resolve() / "board" / f"package-{preset}"
    libc = SOURCE_DIR / "build" / preset / "small-libc"
    run_command(["cmake", "--preset", preset, "-B", str(out), "-DBUILD_TESTING=OFF", f"-DJIXIN_SMALL_LIBC={libc}"],
                cwd=SOURCE_DIR)
    run_command(["cmake", "--build", str(out)], cwd=SOURCE_DIR)
    run_command(["cpack", "-G", generator], cwd=out)
    return out


def packages(build_dir: Union[str, Path], build: bool = True) -> Dict[str, Path]:
    """The .deb files of the default build (armel, and armhf with the same
    programs) by architecture, or only looked up when not `build`."""
    out = _packaged(build_dir, "armel", "DEB") if build else \
        Path(build_dir).resolve() / "board" / f"package-{BUILDS['armel']}"
    return {deb.stem.rsplit("_", 1)[1]: deb for deb in out.glob("jixin-tools_*.deb")}


def tarball(build_dir: Union[str, Path], build: str) -> Path:
    """The tarball of `build`, as a user downloads it."""
    out = _packaged(build_dir, build, "TGZ")
    found = sorted(out.glob("jixin-tools-*.tar.gz"))
    if not found:
        raise BoardError(f"cpack made no tarball in {out}")
    return found[-1]


def host_module_sim(build_dir: Union[str, Path, None] = None) -> str:
    """The simulated module for the host, built when missing or stale: in
    the host build when there is one (or in `build_dir`), else in a build
    of its own (preset module-sim), which needs no GoogleTest."""
    host = Path(build_dir) if build_dir else SOURCE_DIR / "build" / "host"
    built = (host if (host / "CMakeCache.txt").exists() else SOURCE_DIR / "build" / "module-sim") / "tests" / MODULE_SIM
    if not built.exists():
        # The first build takes a while; bringing it up to date, a moment.
        log.info("building the simulated module for the host ...")
    if (host / "CMakeCache.txt").exists():
        run_command(["cmake", "--build", str(host), "--target", MODULE_SIM])
    else:
        build_targets("module-sim", (MODULE_SIM,))
    return str(built)
