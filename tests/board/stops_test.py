#!/usr/bin/env python3
"""The table of stops: a run of the board suite stopped as a lab's CI stops
jobs (SIGINT, SIGTERM, SIGHUP, SIGKILL) while the board boots, logs in,
receives the programs or runs a case, on each transport (a local console,
a lab's RFC 2217 line, SSH). After each stop: the run ended within a
second; nothing it started is left, nor any folder of its own; the run's
JUnit file, where one could be written, is not green; and the next run,
with no hand on the board, passes and leaves no part of a cut upload.

The board is played on the host (a shell behind a cable, or behind the
host's own OpenSSH server); each stage makes the board wait a moment so
that the stop lands there: a silent boot, a slow password prompt, a decoder
that takes its time, a program that runs until it is stopped."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

import pytest

from fake_board import stand_in
from ser2net import RFC2217, Ser2net
from sshd import SSHD, Sshd

from boardlab import builds
from boardlab.programs import PROGRAMS
from boardlab.hostboard import FakeBoard, busybox

BOARD_TEST = Path(__file__).with_name("board_test.py")
SCRIPT = builds.SOURCE_DIR / "scripts" / "board"
PASSWORD = "jixin-test"
# A build a board gets: made by the board builds (CTest's board_images).
UPLOADED_BUILD = "armel"
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGKILL: -signal.SIGKILL}


class Row(NamedTuple):
    stop: signal.Signals
    stage: str         # boot, login, upload or case
    transport: str     # local, rfc2217 or ssh

    def __str__(self) -> str:
        return f"{self.stop.name}-{self.stage}-{self.transport}"


STAGES = ("boot", "login", "upload", "case")
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL)
# Every stop at every stage on a local console; on the network's
# transports each stage once, the stops taking turns (a getty's login
# does not come over SSH: ssh logs in itself).
ROWS = ([Row(stop, stage, "local") for stage in STAGES for stop in STOPS]
        + [Row(STOPS[(index + 1) % 4], stage, "rfc2217") for index, stage in enumerate(STAGES)]
        + [Row(STOPS[(index + 3) % 4], stage, "ssh") for index, stage in enumerate(STAGES) if stage != "login"]
        # A kill leaves no time to leave: a stop that does, mid-upload on a
        # network line whose writes wait on the server.
        + [Row(signal.SIGTERM, "upload", "rfc2217")])


def program(path: Path, hold: Path, started: Path) -> None:
    """A stand-in for jixin_reboot and jixin_watch: their usage line, or,
    while `hold` exists, a run that lasts until it is stopped."""
    path.write_text(stand_in(f"[ -e {hold} ] && {{ : >{started}; sleep $(cat {hold}); }}\n"))
    path.chmod(0o755)


class Stage:
    """The board for one row, made to wait at its stage: `reached` exists
    once the run got there."""

    def __init__(self, row: Row, scratch: Path) -> None:
        self.row = row
        self.scratch = scratch
        self.reached = scratch / "reached"
        self.hold = scratch / "hold"
        tools = scratch / "tools"
        tools.mkdir()
        for name in PROGRAMS:
            program(tools / name, self.hold, self.reached)
        # A decoder that begins a moment late: the upload is under way.
        decoder = tools / "base64"
        real = busybox() if row.transport != "ssh" else shutil.which("base64")
        decoder.write_text(f"#!/bin/sh\n: >{self.reached}\nsleep 2\nexec {real} {'base64 ' if real == busybox() else ''}"
                           '"$@"\n')
        decoder.chmod(0o755)
        self.tools = [str(path) for path in tools.iterdir()]
        if row.stage == "case":
            self.hold.write_text("60")

    def shell_script(self) -> Optional[str]:
        """What the console runs in place of a plain shell: a boot that is
        silent for a while, or a getty whose password prompt comes late."""
        interactive = f"trap - INT; exec {busybox()} sh -i" if self.row.transport != "ssh" else "exec sh -i"
        if self.row.stage == "boot":
            # Up once a key is pressed, as a boot loader waits for one, and
            # then a few seconds more.
            return (f"trap '' INT; printf 'Hit any key to stop autoboot\r\n'; IFS= read -r key; : >{self.reached}; "
                    f"sleep 3; {interactive}")
        if self.row.stage == "login":
            # The user is answered at once; the password is asked a moment
            # later, as a loaded board's login does, and what was typed
            # meanwhile is thrown away first, as login does.
            return (f"trap '' INT; while :; do printf '\\r\\nfake-board login: '; IFS= read -r user || exit; "
                    f"[ -n \"$user\" ] || continue; : >{self.reached}; sleep 1.5; "
                    "while IFS= read -r -t 0.1 typed; do :; done; printf 'Password: '; stty -echo; "
                    "IFS= read -r password; stty echo; printf '\\r\\n'; "
                    f"[ \"$user\" = root ] && [ \"$password\" = {PASSWORD} ] && {{ {interactive}; }}; "
                    "printf 'Login incorrect\\r\\n'; done")
        return None


class Lab:
    """The board behind the row's transport, and the module line."""

    def __init__(self, stage: Stage) -> None:
        self.stage = stage
        self.fake: Optional[FakeBoard] = None
        self.ser2net: Optional[Ser2net] = None
        self.sshd: Optional[Sshd] = None
        script = stage.shell_script()
        if stage.row.transport == "ssh":
            if script:
                (stage.scratch / "login-shell").write_text(script + "\n")
            self.sshd = Sshd(shell=f"sh {stage.scratch / 'login-shell'}" if script else "sh -i")
            for tool in stage.tools:
                os.symlink(tool, self.sshd.bin / Path(tool).name)
        else:
            baud = 115200 if stage.row.stage == "upload" else None
            self.fake = FakeBoard(tools=(*stage.tools, "sha256sum", "gunzip"), script=script, baud=baud,
                                  login="root" if stage.row.stage == "login" else None, password=PASSWORD)
            if stage.row.transport == "rfc2217":
                self.ser2net = Ser2net([(self.fake.console_path, RFC2217)])
        self.module_master, module_slave = os.openpty()
        self.module_line = os.ttyname(module_slave)
        os.close(module_slave)

    def console(self) -> List[str]:
        if self.sshd:
            return ["--console", self.sshd.url(), *(f"--ssh-option={option}" for option in self.sshd.options())]
        assert self.fake
        return ["--console", self.ser2net.url(0) if self.ser2net else self.fake.console_path]

    def sessions(self) -> List[int]:
        return self.sshd.sessions() if self.sshd else []

    def close(self) -> None:
        os.close(self.module_master)
        for part in (self.ser2net, self.fake, self.sshd):
            if part:
                part.close()


def started_by(tag: str) -> List[int]:
    """The processes whose environment carries the run's tag: whatever
    the run started, whoever their parent is now."""
    found = []
    variable = f"JIXIN_STOP_ROW={tag}".encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if variable in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def module_sims(tag: str) -> List[int]:
    """The simulated modules among what the run started."""
    return [pid for pid in started_by(tag)
            if Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].endswith(b"/jixin_module_sim")]


def end_all(*tags: str) -> None:
    """Kills whatever the runs tagged so left, so that a row that fails
    leaves nothing behind for the rows after it."""
    for tag in tags:
        for pid in started_by(tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_suite(lab: Lab, scratch: Path, tag: str, junit: Path, install: bool = False) -> "subprocess.Popen[str]":
    environment = {**os.environ, "JIXIN_STOP_ROW": tag, "TMPDIR": str(scratch / "tmp"),
                   "JIXIN_BOARD_PASSWORD": PASSWORD}
    module_sim = os.environ.get("JIXIN_MODULE_SIM") or builds.host_module_sim()
    args = [sys.executable, str(BOARD_TEST), *lab.console(), "--module-line", lab.module_line, "--port", "/dev/null",
            "--allow-held-port", "--case", "usage line", "--module-sim", module_sim, "--prebuilt",
            "--prompt-timeout", "30", "--junit-xml", str(junit)]
    if install:
        args += ["--install", "--build", UPLOADED_BUILD, "--install-dir", str(scratch / "installed")]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                            start_new_session=True)


def junit_verdict(junit: Path) -> int:
    """What Debian's junitparser says of the file: 0 when it reads as passed."""
    return subprocess.run([sys.executable, "-m", "junitparser", "verify", str(junit)], capture_output=True).returncode


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


needs_uploads = pytest.mark.skipif(not (builds.programs_dir(UPLOADED_BUILD) / "jixin_watch").exists(),
                                   reason=f"needs the {UPLOADED_BUILD} build (CTest's board_images makes it)")
needs_sshd = pytest.mark.skipif(not os.path.exists(SSHD), reason="needs openssh-server (CI installs it)")


def marks(row: Row) -> list:
    return ([needs_uploads] if row.stage == "upload" else []) + ([needs_sshd] if row.transport == "ssh" else [])


@pytest.mark.parametrize("row", [pytest.param(row, id=str(row), marks=marks(row)) for row in ROWS])
def test_a_stopped_run_leaves_the_lab_ready_for_the_next(row: Row, tmp_path: Path) -> None:
    (tmp_path / "tmp").mkdir()
    stage = Stage(row, tmp_path)
    lab = Lab(stage)
    results: Dict[str, object] = {}
    tag = f"stop-{os.getpid()}-{row}"
    try:
        junit = tmp_path / "stopped.xml"
        run = run_suite(lab, tmp_path, tag, junit, install=row.stage == "upload")
        assert wait_until(lambda: stage.reached.exists() or run.poll() is not None, 90), f"{row}: never reached"
        assert run.poll() is None, f"{row}: the run ended before its stop: {run.communicate()}"
        time.sleep(0.3)
        stopped_at = time.monotonic()
        os.kill(run.pid, row.stop)
        out, err = run.communicate(timeout=90)
        results["seconds to exit"] = round(time.monotonic() - stopped_at, 1)
        said = out + err

        assert run.returncode == STATUS[row.stop], said
        # Inside a CI runner's grace period, however slow the board.
        assert results["seconds to exit"] <= 1.0, said
        if row.stop != signal.SIGKILL:
            stop = "Ctrl-C" if row.stop == signal.SIGINT else row.stop.name
            assert f"board: interrupted ({stop})" in err, said
            assert "Traceback" not in said and "KeyboardInterrupt" not in said, said
        # A CI that gates on the file does not pass the stopped run; a
        # killed one leaves the file that says it did not finish.
        assert junit_verdict(junit) != 0, junit.read_text()
        assert wait_until(lambda: not started_by(tag), 10), f"{row}: left running: {started_by(tag)}"
        assert wait_until(lambda: not lab.sessions(), 15), f"{row}: SSH sessions left: {lab.sessions()}"

        # The next run, with no hand on the board.
        stage.hold.unlink(missing_ok=True)
        again = tmp_path / "again.xml"
        started = time.monotonic()
        next_run = run_suite(lab, tmp_path, tag + "-next", again)
        out, err = next_run.communicate(timeout=120)
        results["next run, s"] = round(time.monotonic() - started, 1)
        assert next_run.returncode == 0, f"{row}: the next run: {out}{err}"
        assert junit_verdict(again) == 0
        assert list((tmp_path / "tmp").iterdir()) == [], f"{row}: folders left"
        # What a cut upload was writing is gone once the next run attached.
        assert list(tmp_path.glob("installed/*.part")) == [], f"{row}: a part file left"
        assert wait_until(lambda: not started_by(tag), 10)
    finally:
        end_all(tag, tag + "-next")
        lab.close()
        print(f"{row}: {results}")


def test_a_module_that_dies_mid_case_is_the_labs_failure(tmp_path: Path) -> None:
    # A signal that reaches the simulated module alone (a script's kill, a
    # terminal's Ctrl-C to a process group it was in): the lab's error,
    # not a verdict on the wiring or the programs.
    (tmp_path / "tmp").mkdir()
    stage = Stage(Row(signal.SIGINT, "case", "local"), tmp_path)
    stage.hold.write_text("3")
    lab = Lab(stage)
    tag = f"module-{os.getpid()}"
    try:
        junit = tmp_path / "results.xml"
        run = run_suite(lab, tmp_path, tag, junit)
        assert wait_until(lambda: stage.reached.exists() or run.poll() is not None, 60)
        modules = module_sims(tag)
        assert modules, "no module running"
        os.kill(modules[0], signal.SIGINT)
        out, err = run.communicate(timeout=120)
    finally:
        end_all(tag)
        lab.close()
    assert run.returncode == 3, out + err
    assert "the simulated module on the module line" in out and "ended before the command did" in out, out
    assert "check the wiring" not in out
    assert junit_verdict(junit) != 0


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=lambda stop: stop.name)
def test_scripts_board_stopped_mid_command_leaves_nothing_running(stop: signal.Signals, tmp_path: Path) -> None:
    # scripts/board as a user runs it, with the module on its line while
    # the command runs, stopped as a CI or a closed terminal stops it.
    (tmp_path / "tmp").mkdir()
    stage = Stage(Row(stop, "case", "local"), tmp_path)
    lab = Lab(stage)
    tag = f"script-{os.getpid()}-{stop.name}"
    try:
        environment = {**os.environ, "JIXIN_STOP_ROW": tag, "TMPDIR": str(tmp_path / "tmp")}
        common = [sys.executable, str(SCRIPT), *lab.console(), "--module-line", lab.module_line, "--port", "/dev/null",
                  "--allow-held-port"]
        run = subprocess.Popen([*common, "--answer", "1", "jixin_watch /dev/null 115200 8 0 0"], env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        assert wait_until(lambda: stage.reached.exists() or run.poll() is not None, 60)
        assert module_sims(tag), "no module running"
        os.kill(run.pid, stop)
        out, err = run.communicate(timeout=60)
        assert run.returncode == STATUS[stop], out + err
        if stop != signal.SIGKILL:
            # Besides the stand-ins named as none of this host's builds.
            assert [line for line in err.splitlines() if " on the board's PATH is " not in line] == \
                ["board: interrupted (SIGTERM)"], err
        assert wait_until(lambda: not started_by(tag), 10), f"left running: {started_by(tag)}"
        stage.hold.unlink()
        again = subprocess.run([*common, "jixin_watch"], env=environment, capture_output=True, text=True, timeout=60)
        assert again.returncode == 0, again.stdout + again.stderr
        assert "[exit status 255" in again.stdout
    finally:
        end_all(tag)
        lab.close()


def test_a_stopped_module_sends_nothing_more_and_ends_at_once(tmp_path: Path) -> None:
    # Its script's next bytes 5 s away: a run that is leaving does not wait
    # for them, and they would only reach the next command.
    master, slave = os.openpty()
    module_sim = os.environ.get("JIXIN_MODULE_SIM") or builds.host_module_sim()
    try:
        module = subprocess.Popen([module_sim, "--device", os.ttyname(slave), "--hold", "--send-at", "5:55,aa"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert module.stdout is not None and module.stdout.readline() == "module: ready\n"
        module.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        stopped_at = time.monotonic()
        module.send_signal(signal.SIGTERM)
        out, err = module.communicate(timeout=10)
        took = time.monotonic() - stopped_at
        os.set_blocking(master, False)
        with pytest.raises(BlockingIOError):
            os.read(master, 16)
    finally:
        os.close(master)
        os.close(slave)
    assert module.returncode == 0, err
    assert took < 0.5, f"it took {took:.2f} s"
    assert "module: received 0 bytes, 0 reboot frames:" in out, out
