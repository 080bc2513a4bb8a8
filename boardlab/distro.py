"""A board that runs a distribution: Debian 12's own userland (dpkg, users
and groups, agetty and login on the console) for an emulated machine, from
Debian's packages through the harness's package lists, as an initramfs.

Left out, for a boot in seconds under emulation: systemd and udev. The
init (distro_init.sh, in Debian's dash) mounts the kernel's file systems,
gives the serial device nodes the owner and mode Debian's udev gives them
(root:dialout, 0660), and keeps agetty and login on the console. Maintainer
scripts do not run: the files they would write (the users, PAM's common
configuration, dpkg's database) are written here as they would leave them.
"""

import re
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, Protocol, Sequence, Tuple, Union

from .errors import BoardError
from .machines import MODULES_DIR, Machine, modules_file

# What a minimal Debian system has, and what the board tool needs there.
PACKAGES = ("base-files", "base-passwd", "coreutils", "dash", "diffutils", "dpkg", "findutils", "grep", "gzip", "libc-bin",
            "login", "mount", "passwd", "sed", "tar", "util-linux",
            # a board on the network: its card's driver, its address, its SSH server
            "kmod", "iproute2", "openssh-server",
            # what a merged /usr needs, not the usrmerge tool (and Perl) that
            # apt would choose on an empty system
            "usr-is-merged")
# (user, uid, groups besides its own): a user who may open serial ports,
# and one who may not.
USERS = (("jixin", 1000, ("dialout",)), ("guest", 1001, ()))
USER_IN_DIALOUT = USERS[0][0]   # who runs the cases, and logs in over SSH
HOSTNAME = "debian"

# What pam-auth-update writes for pam_unix alone (libpam-runtime's
# postinst, which does not run here). nullok: these users have no password.
PAM_COMMON = {
    "common-auth": "auth [success=1 default=ignore] pam_unix.so nullok\nauth requisite pam_deny.so\n"
                   "auth required pam_permit.so\n",
    "common-account": "account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so\n"
                      "account requisite pam_deny.so\naccount required pam_permit.so\n",
    "common-session": "session [default=1] pam_permit.so\nsession requisite pam_deny.so\n"
                      "session required pam_permit.so\nsession required pam_unix.so\n",
    "common-session-noninteractive": "session [default=1] pam_permit.so\nsession requisite pam_deny.so\n"
                                     "session required pam_permit.so\nsession required pam_unix.so\n",
    "common-password": "password [success=1 default=ignore] pam_unix.so obscure yescrypt\n"
                       "password requisite pam_deny.so\npassword required pam_permit.so\n",
}


class Apt(Protocol):
    """What the userland needs of the harness's apt (images.py)."""

    def simulate_install(self, packages: Sequence[str], arch: str) -> str:
        """What `apt-get install --simulate` says it would install."""


def accounts(tree: Path) -> None:
    """/etc/passwd, group, shadow and gshadow: base-passwd's own entries and
    the users above, none with a password."""
    masters = tree / "usr" / "share" / "base-passwd"
    passwd = []
    for line in (masters / "passwd.master").read_text().splitlines():
        fields = line.split(":")
        fields[1] = "x"                  # the password is in /etc/shadow
        if fields[0] == "root":
            fields[6] = "/bin/sh"        # bash is not installed
        passwd.append(":".join(fields))
    group = (masters / "group.master").read_text().splitlines()
    members: Dict[str, List[str]] = {}
    # openssh-server's postinst adds the user its privilege separation runs as.
    passwd.append("sshd:x:100:65534::/run/sshd:/usr/sbin/nologin")
    for user, uid, groups in USERS:
        passwd.append(f"{user}:x:{uid}:{uid}:{user}:/home/{user}:/bin/sh")
        group.append(f"{user}:x:{uid}:")
        for name in groups:
            members.setdefault(name, []).append(user)
    group = [line + ",".join(members.get(line.split(":")[0], [])) if line.endswith(":") else line
             for line in group]
    etc = tree / "etc"
    etc.mkdir(exist_ok=True)
    (etc / "passwd").write_text("".join(f"{line}\n" for line in passwd))
    (etc / "group").write_text("".join(f"{line}\n" for line in group))
    # No password for root and the users; the system's accounts locked.
    people = {"root"} | {user for user, _, _ in USERS}
    (etc / "shadow").write_text("".join(f"{name}:{'' if name in people else '*'}:19700:0:99999:7:::\n"
                                        for name in (line.split(":")[0] for line in passwd)))
    (etc / "gshadow").write_text("".join(f"{line.split(':')[0]}:!::{line.split(':')[3]}\n" for line in group))
    (etc / "shadow").chmod(0o640)
    (etc / "gshadow").chmod(0o640)


def _ssh_server(tree: Path) -> None:
    """What openssh-server's maintainer scripts would leave: a host key (one,
    ed25519: no long key generation at boot under emulation) and the
    configuration for it. Keys only: no user here has a password."""
    keys = tree / "etc" / "ssh"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "root@debian",
                    "-f", str(keys / "ssh_host_ed25519_key")], check=True)
    shutil.copy2(tree / "usr" / "share" / "openssh" / "sshd_config", keys / "sshd_config")
    (keys / "sshd_config.d").mkdir(exist_ok=True)
    (keys / "sshd_config.d" / "board.conf").write_text(
        "HostKey /etc/ssh/ssh_host_ed25519_key\nUsePAM no\nPasswordAuthentication no\n")


def _dpkg_database(tree: Path, debs: Sequence[Path]) -> None:
    """dpkg's status and file lists for the unpacked packages, as dpkg
    leaves them after installing them."""
    info = tree / "var" / "lib" / "dpkg" / "info"
    info.mkdir(parents=True, exist_ok=True)
    for sub in ("updates", "triggers", "alternatives"):
        (info.parent / sub).mkdir(exist_ok=True)
    status = []
    for deb in debs:
        control = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout
        fields = dict(line.split(": ", 1) for line in control.splitlines() if ": " in line and line[0] != " ")
        name = fields["Package"]
        if fields.get("Multi-Arch") == "same":
            name = f"{name}:{fields['Architecture']}"
        lines = control.rstrip("\n").split("\n")
        lines.insert(1, "Status: install ok installed")
        status.append("\n".join(lines) + "\n")
        listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
        names = subprocess.run(["tar", "-t"], input=listing, capture_output=True, check=True).stdout.decode()
        paths = ["/." if entry in ("./", ".") else "/" + entry.removeprefix("./").rstrip("/")
                 for entry in names.splitlines()]
        (info / f"{name}.list").write_text("".join(f"{path}\n" for path in paths))
    (info.parent / "status").write_text("\n".join(status))
    (info.parent / "available").write_text("")


def unpack(tree: Path, debs: Sequence[Path]) -> None:
    """Unpacks `debs` into `tree`, without what no board under test reads
    and makes up half of it: translations, documents, manual pages and the
    C library's character set converters (dpkg's database still lists
    them)."""
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
    unread = [tree / "usr" / "share" / name for name in ("locale", "doc", "man", "info")]
    for path in unread + list(tree.glob("usr/lib/*/gconv")):
        shutil.rmtree(path, ignore_errors=True)


def write_tree(tree: Path, debs: Sequence[Path], init: Path, modules: Sequence[Tuple[str, Path, str]] = ()) -> None:
    """Unpacks `debs` into `tree` and makes it a system that boots with
    `init` as its /init, loading the kernel `modules` (name, file,
    arguments) in order."""
    unpack(tree, debs)
    for sub in ("proc", "sys", "dev", "run", "tmp", "root", "var/log", "home"):
        (tree / sub).mkdir(parents=True, exist_ok=True)
    (tree / "tmp").chmod(0o1777)
    for user, _, _ in USERS:
        (tree / "home" / user).mkdir(exist_ok=True)
    accounts(tree)
    pam = tree / "etc" / "pam.d"
    pam.mkdir(parents=True, exist_ok=True)
    for name, text in PAM_COMMON.items():
        (pam / name).write_text(text)
    (tree / "etc" / "hostname").write_text(f"{HOSTNAME}\n")
    for name, path, _ in modules:
        (tree / MODULES_DIR).mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, tree / MODULES_DIR / f"{name}.ko")
    (tree / "etc" / "modules").write_text(modules_file(modules))
    _ssh_server(tree)
    _dpkg_database(tree, debs)
    shutil.copy2(init, tree / "init")
    (tree / "init").chmod(0o755)
    if not (tree / "sbin" / "agetty").exists() or not (tree / "bin" / "login").exists():
        raise BoardError(f"the Debian userland under {tree} has no agetty or login")


def arch_of(machine: "Machine") -> str:
    """The Debian architecture of the machine's userland: its kernel's."""
    return machine.kernel_package.partition(":")[2]


def package_names(apt: "Apt", arch: str, packages: Sequence[str] = PACKAGES) -> List[Tuple[str, str, str]]:
    """Every package of the userland (or of `packages`), with its
    dependencies: [(name, version, architecture)], from the harness's
    package lists."""
    simulated = apt.simulate_install(packages, arch)
    # Inst libc6 (2.36-9+deb12u15 Debian-Security:12/oldstable-security [armhf]) []
    found = [(match[1], match[2], match[3]) for match in re.finditer(r"^Inst (\S+) \((\S+) [^\[]*\[(\w+)\]\)", simulated, re.M)]
    if not found:
        raise BoardError(f"apt found no {' '.join(packages)} for {arch}")
    return found


def deb_file(debs: Union[str, Path], name: str, version: str, arch: str) -> Path:
    return Path(debs) / f"{name}_{version.replace(':', '%3a')}_{arch}.deb"
