"""The board tool's knowledge of the programs, held against the programs:
the code tables against what the UART class stores (jixin_line_codes
prints it), the lines and statuses against the host's own programs."""

import os
import pty
import select
import subprocess
import time
from pathlib import Path
from typing import Dict

import pytest

from boardlab import programs
from boardlab.line import LineSettings

BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "host"))
LINE_CODES = BUILD_DIR / "tests" / "jixin_line_codes"
needs_build = pytest.mark.skipif(not LINE_CODES.exists(), reason=f"{LINE_CODES} not built")


def uart_tables() -> Dict[str, str]:
    out = subprocess.run([str(LINE_CODES)], check=True, capture_output=True, text=True).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())


@needs_build
def test_code_tables_are_the_uart_classs():
    tables = uart_tables()
    assert sorted(programs.RATES) == sorted(int(rate) for rate in tables["baudrate"].split())
    assert tables["databits"] == " ".join(f"{bits}={bits}" for bits in programs.DATA_BITS)
    assert tables["parity"] == " ".join(f"{code}={name}" for code, name in programs.PARITY.items())
    assert tables["stopbits"] == " ".join(f"{code}={bits}" for code, bits in programs.STOP_BITS.items())
    assert float(tables["throw_away_bound"]) == programs.THROW_AWAY_BOUND
    polls = dict(item.split("=") for item in tables["drain_polls"].split())
    assert {rate: programs.drain_polls(rate) for rate in programs.RATES} == \
        {rate: int(polls[str(rate)]) for rate in programs.RATES}


@needs_build
@pytest.mark.parametrize("program", programs.PROGRAMS)
def test_usage_status_and_open_failure_are_the_programs(program):
    path = BUILD_DIR / "tools" / program
    usage = subprocess.run([str(path)], capture_output=True, text=True, timeout=10)
    assert (usage.returncode, usage.stdout) == (programs.USAGE_STATUS, programs.USAGE_LINE)
    missing = "/dev/ttyJIXIN-none"
    failed = subprocess.run([str(path), missing, "9600", "8", "0", "0"], capture_output=True, text=True,
                            timeout=10)
    found = programs.OPEN_FAILED.search(failed.stdout)
    assert found and found.group(1) == missing, failed.stdout
    assert failed.stdout == programs.open_failed_line(missing)


@needs_build
def test_the_frame_and_the_lines_of_a_run_are_the_programs():
    # The sender on a line whose far end goes away after its frame: the
    # frame, then its send-failed lines. The watcher on a line that stays
    # silent for its first window: the checking line, then the bytes.
    ends = []

    def started(program):
        # The far end kept open by the test too until the frame came: a
        # master with no end open reads EIO.
        master, slave = pty.openpty()
        ends.append(slave)
        run = subprocess.Popen([str(BUILD_DIR / "tools" / program), os.ttyname(slave), "115200", "8", "0", "0"],
                               text=True, stdout=subprocess.PIPE)
        return master, run
    reboot_line, reboot = started("jixin_reboot")
    watch_line, watch = started("jixin_watch")
    began = time.monotonic()
    try:
        frame = b""
        while len(frame) < len(programs.REBOOT_FRAME) and select.select([reboot_line], [], [], 10)[0]:
            frame += os.read(reboot_line, 64)
        for end in ends:
            os.close(end)
        os.close(reboot_line)
        # In the watcher's second window: its first passed empty.
        time.sleep(max(0.0, began + programs.THROW_AWAY_BUDGET + 1.6 - time.monotonic()))
        os.write(watch_line, CAUGHT)
        reboot_out, watch_out = reboot.communicate(timeout=30)[0], watch.communicate(timeout=30)[0]
    finally:
        for run in (reboot, watch):
            run.kill()
        os.close(watch_line)
    assert frame[:len(programs.REBOOT_FRAME)] == programs.REBOOT_FRAME
    assert reboot_out and reboot_out == programs.SEND_FAILED_LINE * reboot_out.count(programs.SEND_FAILED_LINE), \
        reboot_out
    assert watch_out.startswith(programs.CHECKING_LINE), watch_out
    assert watch_out.endswith(programs.dump_line(CAUGHT) + programs.FINISH_LINE), watch_out


# Bytes below 0x10 show their leading zero.
CAUGHT = b"\x05\xa0"


@needs_build
def test_the_throw_aways_latest_end_is_the_programs():
    # A line that keeps every 12-byte call full until half a second before
    # the bound, then leaves a call half full: that call runs out its
    # budget, as late as the step can end. The frame follows at once.
    master, slave = pty.openpty()
    run = subprocess.Popen([str(BUILD_DIR / "tools" / "jixin_reboot"), os.ttyname(slave), "115200", "8", "0", "0"],
                           stdout=subprocess.DEVNULL)
    began = time.monotonic()
    try:
        while time.monotonic() < began + programs.THROW_AWAY_BOUND - 0.5:
            os.write(master, bytes(12))
            time.sleep(0.02)
        os.write(master, bytes(6))
        frame_at = None
        while frame_at is None and select.select([master], [], [], programs.THROW_AWAY_LATEST + 5)[0]:
            if programs.REBOOT_FRAME[:1] in os.read(master, 64):
                frame_at = time.monotonic() - began
    finally:
        run.kill()
        run.wait()
        os.close(master)
        os.close(slave)
    assert frame_at is not None, "no frame"
    assert programs.THROW_AWAY_BOUND + 1.5 < frame_at <= programs.THROW_AWAY_LATEST + 0.3, frame_at


@pytest.mark.parametrize("command, settings", [
    ("jixin_reboot /dev/ttyS1 9600 7 1 2", LineSettings(9600, 7, "odd", 2)),
    ("/tmp/jixin/jixin_watch /dev/ttyUSB0 1200 5 2 0; s=$?", LineSettings(1200, 5, "even", 1)),
    # Numbers read as the programs read them: leading digits, else 0.
    ("jixin_watch /dev/ttyS1 19200baud 8x 4 0", LineSettings(19200, 8, "none", 1)),
    # Refused codes leave the line as it was.
    ("jixin_reboot /dev/ttyS1 600 9 9 3", LineSettings()),
    ("jixin_reboot /dev/ttyS1 x 6 0 1", LineSettings(data_bits=6)),
    ("stty -a -F /dev/ttyS1", LineSettings()),
    ("jixin_reboot /dev/ttyS1 9600", LineSettings()),
    # Four or six arguments: the programs print their usage and set nothing.
    ("jixin_reboot /dev/ttyS1 9600 8 0 ; stty -F /dev/ttyS1 -a", LineSettings()),
    ("jixin_reboot /dev/ttyS1 9600 8 0;stty -F /dev/ttyS1 -a", LineSettings()),
    ("jixin_reboot /dev/ttyS1 9600 8 ; stty 1 2", LineSettings()),
    ("jixin_watch /dev/ttyS1 9600 7 1 2 0", LineSettings()),
    ("jixin_watch /dev/ttyS1 9600 7 1 2 2>&1 | tail -1", LineSettings(9600, 7, "odd", 2)),
    ("(jixin_watch /dev/ttyS1 9600 7 1 2)", LineSettings(9600, 7, "odd", 2)),
])
def test_module_line_follows_the_command(command, settings):
    assert programs.settings_of_command(command) == settings


@pytest.mark.parametrize("codes, settings", [
    # A refused code leaves that part of the line as it was before.
    ((600, 9, 9, 3), LineSettings(1200, 6, "odd", 2)),
    ((9600, 8, 9, 1), LineSettings(9600, 8, "odd", 2)),
    ((115200, 5, 2, 0), LineSettings(115200, 5, "even", 1)),
])
def test_refused_codes_keep_the_line_as_it_was(codes, settings):
    assert programs.settings_for(*codes, before=LineSettings(1200, 6, "odd", 2)) == settings
