"""Putting a build's programs on a board through its shell: which build its
core runs, the upload of each program, and the check that it runs there;
and which file, of which build, the board's PATH finds for each."""

import functools
import shlex
import time
from pathlib import Path
from typing import Dict, List, Optional, Protocol, Tuple

from . import builds, programs, steps, transfer
from .board import Board
from .errors import BoardError
from .facts import DEFAULT_INSTALL_DIR, ProgramFile
from .shell import Shell

STAGED = ".new"   # a program sent, not yet checked to run


class InstallProgress(Protocol):
    """Told how much of each program went to the board (see transfer.upload)."""

    def __call__(self, program: str, done: int, total: int, board_side: bool = False) -> None:
        ...


@functools.lru_cache(maxsize=None)
def _sum_of(tool: str, build: str, program: str, stripped: bool, built_at: int) -> str:
    """A build's program as `tool` sums it: as built (an emulated board's
    image holds it so) or stripped (as the install and the packages send
    it). `built_at` keys the cache to the file's version."""
    checker = next(c for c in transfer.CHECKSUMS if c.name == tool)
    data = builds.stripped(build, program) if stripped else (builds.programs_dir(build) / program).read_bytes()
    return " ".join(checker.of(data))


def host_sums(tool: str, program: str) -> Dict[str, str]:
    """The sums of every build of `program` this host has, to the build."""
    sums = {}
    for build in builds.BUILDS:
        path: Path = builds.programs_dir(build) / program
        if path.exists():
            for stripped in (False, True):
                sums[_sum_of(tool, build, program, stripped, path.stat().st_mtime_ns)] = build
    return sums


def programs_on_path(shell: Shell) -> List[ProgramFile]:
    """Which file the board's shell runs for each program, and which build
    each is: a program that is none of this host's builds (a stale one, or
    another's) is run as it is, and said so."""
    tools = shell.tools()
    checker = next((c for c in transfer.CHECKSUMS if c.name in tools), None)
    summed = f' && {checker.name} "$p"' if checker else ""
    found = shell.run("; ".join(f'p=$(command -v {program}) && echo "$p"{summed} || echo' for program in programs.PROGRAMS),
                      timeout=steps.WHOLE_PROGRAM).out.decode("utf-8", "replace").splitlines()
    files = []
    for program in programs.PROGRAMS:
        path = found.pop(0) if found else ""
        if not path:
            continue
        words = found.pop(0).split() if checker and found else []
        checksum = " ".join(words[:checker.fields]) if checker else ""
        build = host_sums(checker.name, program).get(checksum) if checker and checksum else None
        files.append(ProgramFile(program, path, checksum, checker.name if checker else "", build))
    return files


def has_programs_on_path(shell: Shell) -> bool:
    return shell.run(programs.on_path_command(), timeout=steps.SHORT_COMMAND).status == 0


def install(board: Board, build: str, directory: str = DEFAULT_INSTALL_DIR,
            progress: Optional[InstallProgress] = None) -> float:
    """Sends the build's programs over the board's console into
    `directory`, checks they run there, and puts them first on the shell's
    PATH. Returns the seconds the transfer took.

    The new programs arrive beside the old as PROGRAM.new and replace them
    only once they run: a build the core cannot run, or an install cut
    short, leaves a working install as it was (a cut one may leave a .new
    or .part file, which the next install replaces)."""
    shell = board.shell
    own_folder(shell, directory)
    started = time.monotonic()
    for program in programs.PROGRAMS:
        data = builds.stripped(build, program)
        with steps.step(f"upload {program}"):
            transfer.upload(shell, data, f"{directory}/{program}{STAGED}",
                            progress=functools.partial(progress, program) if progress else None)
    took = time.monotonic() - started
    # Without arguments a program only answers with its usage line.
    def at(name: str) -> str:
        """A file of the folder as the board's shell takes it: quoted."""
        return shlex.quote(f"{directory}/{name}")
    check = shell.run(at(f"{programs.PROGRAMS[-1]}{STAGED}"), timeout=steps.WHOLE_PROGRAM)
    if check.status != programs.USAGE_STATUS:
        why = {132: "illegal instruction: this core cannot run it",
               126: "the board cannot execute it", 127: "not found"}.get(check.status, check.err.decode().strip())
        # Nothing that cannot run is left behind, nor offered again.
        shell.run(" ".join(["rm -f"] + [at(f"{program}{STAGED}") for program in programs.PROGRAMS]),
                  timeout=steps.SHORT_COMMAND)
        machine, little_endian = core(shell)
        others = [other for other in builds.builds_for(machine, little_endian) if other != build]
        instead = (f"choose another with --build ({', '.join(others)})" if others else
                   f"no other build is for a board whose core is '{machine}'")
        raise BoardError(f"the {build} build does not run on this board (exit status {check.status}, {why}); "
                         f"{instead}")
    moved = shell.run(" && ".join(f"mv -f {at(program + STAGED)} {at(program)}"
                                  for program in programs.PROGRAMS), timeout=steps.SHORT_COMMAND)
    if moved.status != 0:
        raise BoardError(f"cannot install the programs in {directory} on the board: {moved.err.decode().strip()}")
    shell.put_first_on_path(directory)
    board.installed(build, directory)
    return took


def own_folder(shell: Shell, directory: str) -> None:
    """Makes `directory` on the board (mode 700), or takes it as it is when
    the logging-in user owns it and nobody else may write to it; refuses it
    otherwise. The programs are run from it, and the upload's files wait
    there before they are checked: another user's folder would have them
    swapped, or run what that user put there, as this one."""
    quoted = shlex.quote(directory)
    found = shell.run(f"[ ! -L {quoted} ] || {{ echo link; exit 0; }}; (umask 077 && mkdir -p {quoted}) && "
                      f"ls -ldn {quoted} && ls -ldn /proc/self/", timeout=steps.SHORT_COMMAND)
    lines = found.out.decode().splitlines()
    if found.status != 0:
        raise BoardError(f"cannot make the install folder {directory} on the board: {found.err.decode().strip()}")
    refused = "a symbolic link" if lines == ["link"] else ""
    if not refused:
        if len(lines) != 2 or len(lines[0].split()) < 3 or len(lines[1].split()) < 3:
            raise BoardError(f"cannot tell who owns the install folder {directory} on the board: {found.out!r}")
        mode, _, owner = lines[0].split()[:3]
        user = lines[1].split()[2]
        if not mode.startswith("d"):
            refused = "not a folder"
        elif owner != user:
            refused = f"owned by another user (uid {owner}; this login's is {user})"
        elif "w" in (mode[5], mode[8]):
            refused = f"writable by other users ({mode})"
    if refused:
        raise BoardError(f"the install folder {directory} on the board is {refused}: another user could swap the "
                         "programs sent there, or put their own there for the tool to run; remove it, or give "
                         "--install-dir a folder of your own")


def core(shell: Shell) -> Tuple[str, Optional[bool]]:
    """What `uname -m` says, and on MIPS whether the board is little-endian
    (None where that is not asked or not known)."""
    machine = shell.run("uname -m", timeout=steps.SHORT_COMMAND).out.decode().strip()
    little_endian = None
    if machine.startswith("mips"):
        # uname says "mips" in either byte order: the shell's own ELF
        # header does not (EI_DATA: 1 little-endian, 2 big-endian).
        # OpenWrt's busybox has hexdump and no od.
        dump = ("od -An -tx1 -j5 -N1 /bin/sh" if "od" in shell.tools() else
                "hexdump -s 5 -n 1 -e '1/1 \"%02x\"' /bin/sh")
        ei_data = shell.run(dump, timeout=steps.SHORT_COMMAND).out.decode().strip()
        little_endian = {"01": True, "02": False}.get(ei_data)
    return machine, little_endian


def pick_build(shell: Shell) -> str:
    """The build for the board's core."""
    return builds.pick_build(*core(shell))
