"""The guides held against what they describe: the table of emulated
machines against boardlab/machines.py, every link between the README and
the guides against the files and headings it names, and the README's
byte-order checks on busybox."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from boardlab.machines import MACHINES

SOURCE_DIR = Path(__file__).resolve().parents[2]
PAGES = [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md"))]


def machine_rows():
    """The Verified-on table's rows: each machine's name and the cells after it."""
    text = (SOURCE_DIR / "docs" / "testing.md").read_text()
    rows = re.findall(r"^\| `([^`]+)` \|(.*)\|$", text.split("## Verified on", 1)[1], re.M)
    return [(name, [cell.strip() for cell in cells.split("|")]) for name, cells in rows]


def test_the_machines_table_names_every_machine_once():
    assert sorted(name for name, _ in machine_rows()) == sorted(MACHINES)


@pytest.mark.parametrize("name", sorted(MACHINES))
def test_each_machines_row_says_what_machines_py_does(name):
    machine = MACHINES[name]
    core, kernel, serial, built = dict(machine_rows())[name]
    flavour = machine.kernel_package.split(":")[0].removeprefix("linux-image-")
    assert kernel.startswith(flavour + ",")
    assert f"(`{machine.driver}`)" in serial and f"`{Path(machine.port).name}`" in serial
    words = re.findall(r"[\w-]+", built)
    for build in machine.builds:
        assert build in words, f"{name}: {build} is not in '{built}'"
    for build in machine.sigill_builds:
        assert f"{build} must die with SIGILL" in built


def anchor(heading: str) -> str:
    """GitHub's anchor for a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_between_pages_reach_their_headings(page):
    for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
        if "://" in target:
            continue
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page.name}: {target}: no such file"
        if fragment:
            headings = re.findall(r"^#+ (.*)$", re.sub(r"```.*?```", "", linked.read_text(), flags=re.S), re.M)
            assert fragment in {anchor(h) for h in headings}, f"{page.name}: {target}: no such heading"


def test_the_readmes_byte_order_checks_answer_on_busybox(tmp_path):
    # As a router has them: busybox's hexdump and grep, no od. This host is
    # little-endian, as a mipsel board: its /bin/sh's header says 01.
    row = next(line for line in (SOURCE_DIR / "README.md").read_text().splitlines()
               if line.startswith("| `mips` or `mips64`"))
    grep, hexdump = re.findall(r"`((?:grep|hexdump) [^`]+)`", row)
    busybox = shutil.which("busybox")
    for applet in ("hexdump", "grep"):
        (tmp_path / applet).symlink_to(busybox)
    release = tmp_path / "openwrt_release"
    release.write_text("DISTRIB_ID='OpenWrt'\nDISTRIB_ARCH='mipsel_24kc'\n")

    def run(command):
        return subprocess.run([busybox, "sh", "-c", command], capture_output=True, text=True, timeout=10,
                              env={"PATH": str(tmp_path)})
    assert run(hexdump).stdout == "01\n"
    assert run(grep.replace("/etc/openwrt_release", str(release))).stdout == "DISTRIB_ARCH='mipsel_24kc'\n"
