"""Who keeps the module from its port on a board, and why a user cannot
open it: the programs that hold the port (a getty, ModemManager, brltty)
with what to do about each, and the rights a program lacked."""

import os
import shlex
from typing import List, Optional, Sequence, Set, Tuple

from . import steps
from .programs import OPEN_FAILED
from .shell import Shell



# What to do about a program that holds the module's port, by its name.
HOLDER_REMEDIES = [
    (("getty", "agetty", "mgetty", "serial-getty"),
     "a login on the port answers the module's bytes and takes the reply away: "
     "systemctl disable --now serial-getty@{tty}.service, or drop console={tty} from the kernel's command line"),
    (("ModemManager",),
     "it probes the port with its own commands: a udev rule with ENV{{ID_MM_DEVICE_IGNORE}}=\"1\" for the "
     "module's device, then replug it"),
    (("brltty",), "it claims USB-serial adapters for braille displays: remove it (apt remove brltty)"),
]


def regex_not_naming(text: str) -> str:
    """A regular expression, basic or extended, that matches `text` but
    whose own spelling does not contain it: the command that searches
    command lines for a port must not find itself."""
    def literal(index: int, char: str) -> str:
        if char == "^":
            return "\\^"
        if index == first_alnum or not (char.isalnum() or char in "/_-"):
            return f"[{char}]"
        return char
    first_alnum = next((i for i, char in enumerate(text) if char.isalnum()), -1)
    return "".join(literal(i, char) for i, char in enumerate(text))


BOOT_ID = "/proc/sys/kernel/random/boot_id"


def _host_boot_id() -> str:
    try:
        with open(BOOT_ID) as found:
            return found.read().strip()
    except OSError:
        return ""


def _this_process_and_its_callers() -> Set[int]:
    """This process and those that started it (a wrapper script may carry
    the port in its command line too)."""
    found, pid = set(), os.getpid()
    while pid > 1 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def held_port_message(port: str, holders: Sequence[Tuple[int, str]]) -> str:
    """One line on who holds `port` ((pid, program) pairs) and what to do."""
    tty = port.rsplit("/", 1)[-1]
    named = ", ".join(f"{program} (pid {pid})" for pid, program in holders)
    remedies = [remedy.format(tty=tty) for names, remedy in HOLDER_REMEDIES
                if any(program in names for _, program in holders)]
    remedy = "; ".join(remedies) or "stop it"
    return (f"{port} on the board is held by {named}: {remedy} (--allow-held-port runs the commands anyway)")


# The names the search takes from the board shell's environment, one
# short line each, so that its own command is as long for any port name
# (a by-id name of 120 characters and more) and names no port.
_SEARCHED = ("JX_PORT", "JX_DEVICE", "JX_NAMED")


def port_holders(shell: Shell, port: str) -> List[Tuple[int, str]]:
    """(pid, program) of every process on the board that holds the
    module's port open, or whose command line names it (a getty run by
    root, whose descriptors another user cannot see). A port named by a
    link (/dev/serial/by-id/...) is searched as the device it leads to as
    well: descriptors show that one."""
    # A getty names its port relative to /dev (ttyS1), others in full.
    # One ls and one grep over /proc: a loop that starts programs for
    # each process took 17 s on an emulated Debian board with 67 of
    # them, and over a minute on a loaded host.
    device = shell.run(f"readlink -f {shlex.quote(port)}", timeout=steps.SHORT_COMMAND).out.decode().strip() or port
    names = [regex_not_naming(each.removeprefix("/dev/")) for each in dict.fromkeys((port, device))]
    values = dict(zip(_SEARCHED, (port, device, f"({'|'.join(names)})")))
    by_descriptor = ("ls -l /proc/[0-9]*/fd 2>/dev/null | while read -r mode rest; do case $mode in "
                     "/proc/*) p=${mode%/fd:};; *) case $rest in *' -> '\"$JX_PORT\"|*' -> '\"$JX_DEVICE\") "
                     "echo ${p#/proc/};; esac;; esac; done")
    by_name = ("grep -lE \"$JX_NAMED\" /proc/[0-9]*/cmdline 2>/dev/null | while read -r c; do "
               "tr '\\0' ' ' <$c | grep -qE \"(^| |/dev/)$JX_NAMED( |$)\" && "
               "c=${c%/cmdline} && echo ${c#/proc/}; done")
    try:
        for variable, value in values.items():
            shell.run_here(f"export {variable}={shlex.quote(value)}")
        # The kernel's boot id first: a board that is this very host (over
        # SSH) must not name the tool, whose command line carries the port.
        found = shell.run(f"cat {BOOT_ID}; {{ {by_descriptor}; {by_name}; }} | while read -r p; do "
                          f"case \"$seen \" in *\" $p \"*) continue;; esac; seen=\"$seen $p\"; "
                          f"echo $p $(cat /proc/$p/comm 2>/dev/null); done", timeout=steps.PORT_SEARCH,
                          what=f"the search for programs that hold {port}")
    finally:
        # The board's shell as it was.
        shell.run_here(f"unset {' '.join(_SEARCHED)}")
    boot_id, _, listed = found.out.decode().partition("\n")
    ours = _this_process_and_its_callers() if boot_id.strip() == _host_boot_id() else set()
    return [(int(pid), program) for pid, _, program in (line.partition(" ") for line in listed.splitlines())
            if pid.isdigit() and int(pid) not in ours]


def access_hint(shell: Shell, out: str) -> Optional[str]:
    """One line on why the user could not open the port that a program
    failed to open, and how to grant it; None when rights are not why."""
    found = OPEN_FAILED.search(out)
    if not found:
        return None
    path = shlex.quote(found.group(1))
    fields = shell.run(f"[ -e {path} ] || exit 0; [ -r {path} ] && [ -w {path} ] && exit 0; "
                       f"id -un; stat -c '%A %U %G' {path}", timeout=steps.SHORT_COMMAND).out.decode().split()
    if len(fields) != 4:
        return None
    user, mode, owner, group = fields
    return (f"the user {user} cannot open {found.group(1)} ({mode} {owner} {group}): add it to the group "
            f"{group} with 'sudo usermod -aG {group} {user}', then log in again")
