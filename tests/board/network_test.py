#!/usr/bin/env python3
"""Boards in a lab, on network lines: consoles played on the host and served
by Debian's ser2net as RFC 2217 or raw TCP, the module line bridged to the
simulated module, the transcript of a console, and each way a network line
fails. No board is booted here."""

import contextlib
import io
import itertools
import logging
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path
from unittest import mock

import pytest
from board_cases import FRAME
from fake_board import attached
from ser2net import RAW, RFC2217, Ser2net, free_port

from boardlab import builds, interpreter, module, transfer
from boardlab.cable import Cable
from boardlab.hostboard import FakeBoard
from boardlab.console import Console
from boardlab.errors import BoardError, LineRefused
from boardlab.address import parse_console
from boardlab.line import NETWORK_DELAY, LineSettings
from boardlab.network import NetworkLine
from boardlab.shell import Shell

MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", "")


class SilentServer:
    """Accepts connections and never says anything: an exporter whose
    answers are lost; or, with `hang_up`, one that drops each connection
    at once, as ser2net does while it lets go of the last client."""

    def __init__(self, hang_up=False):
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._held = []
        self._hang_up = hang_up
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection = self._server.accept()[0]
            except OSError:
                return
            if self._hang_up:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                connection.close()
            else:
                self._held.append(connection)

    def close(self):
        self._server.close()
        for connection in self._held:
            connection.close()


def test_a_session_through_rfc2217_and_raw_tcp():
    data = bytes(range(256)) * 8
    for kind, scheme in ((RFC2217, "rfc2217"), (RAW, "socket")):
        with FakeBoard(tools=("base64", "sha256sum", "gunzip")) as board, \
                Ser2net([(board.console_path, kind)]) as exporter:
            with attached(exporter.url(0, scheme)) as shell:
                assert shell.console.delay == NETWORK_DELAY
                result = shell.run("printf 'out\\377'; printf err >&2; exit 4")
                assert (result.out, result.err, result.status) == (b"out\xff", b"err", 4)
                path = board.root / "jixin" / "program"
                transfer.upload(shell, data, str(path))
                assert path.read_bytes() == data


def test_an_upload_waits_for_the_board_to_read_what_the_network_took_at_once():
    # The exporter takes the whole payload at once; the board reads it
    # at the line's 115200 baud, for longer than the stall timeout.
    data = os.urandom(16000)
    with FakeBoard(tools=("base64", "sha256sum"), baud=115200) as board, \
            Ser2net([(board.console_path, RFC2217)]) as exporter:
        with attached(exporter.url(0)) as shell:
            path = board.root / "program"
            shown = []
            transfer.upload(shell, data, str(path), stall_timeout=1,
                            progress=lambda done, total, board_side=False: shown.append((done, board_side)))
            assert path.read_bytes() == data
    # The wait is shown as the board's side, growing, and it comes to
    # 100 % only when the board says it has read the whole file.
    read = [done for done, board_side in shown if board_side]
    assert len(read) > 3, shown
    assert read == sorted(read)
    assert read[-1] == len(data)
    assert read[-2] < len(data)


def test_each_failure_is_one_line_that_names_the_url(request):
    silent = SilentServer()
    request.addfinalizer(silent.close)
    closed = free_port()
    cases = [(f"rfc2217://127.0.0.1:{closed}", "Connection refused"),
             (f"socket://127.0.0.1:{closed}", "Connection refused"),
             (f"rfc2217://127.0.0.1:{silent.port}", r"no RFC 2217 answer within 3 s \(is the port ser2net's")]
    for url, why in cases:
        with pytest.raises(BoardError, match=f"^cannot reach the console {re.escape(url)}: {why}") \
                as raised:
            Console(url)
        assert "\n" not in str(raised.value)
    with pytest.raises(BoardError, match="a network line is rfc2217://HOST:PORT or socket://HOST:PORT"):
        parse_console("telnet://127.0.0.1:1")


def test_a_line_the_exporter_turns_away_is_said_in_one_line():
    # The most common failures in a shared lab: ser2net turns a second
    # client away, or cannot open its device (an adapter unplugged). No
    # thread's traceback, one line with the exporter's words, for either
    # protocol and either role.
    refusals = [("held", "is in use by another client \\(the exporter said 'Port already in use'\\): wait"),
                ("gone", "has no device behind it \\(the exporter said 'Device open failure: [^']+'\\): "
                         "is the board's serial adapter plugged in")]
    for (how, meaning), (kind, scheme) in itertools.product(refusals, ((RFC2217, "rfc2217"), (RAW, "socket"))):
        with FakeBoard() as board, \
                Ser2net([(board.console_path if how == "held" else "/dev/ttyUSB-unplugged", kind)]) as exporter, \
                contextlib.redirect_stderr(io.StringIO()) as said, contextlib.ExitStack() as held:
            url = exporter.url(0, scheme)
            if how == "held":
                held.enter_context(contextlib.closing(Console(url)))
            with pytest.raises(LineRefused, match=f"^the console {re.escape(url)} {meaning}"):
                # Said when it opens, or, from a slow exporter, as the
                # console goes away at once.
                with attached(url):
                    pass
            if MODULE_SIM:
                with pytest.raises(LineRefused, match=f"^the module line {re.escape(url)} {meaning}"):
                    # Said when it opens, or at its first command.
                    on_line = module.HostModule(MODULE_SIM, url)
                    try:
                        time.sleep(1.0)
                        on_line.start(module.ModuleScript(), LineSettings()).stop()
                    finally:
                        on_line.close()
            time.sleep(0.5)   # for a thread's last words
            assert "Traceback" not in said.getvalue()


def test_a_second_job_on_a_line_an_exporter_shares_is_told_it_is_in_use():
    # labgrid's exporter lets ten clients share a line. Two jobs that open
    # it at once: ser2net acknowledged none of the second's settings (as
    # tried with two board_test.py runs), which pyserial says so; the job
    # is told the line is in use (and the bring-up waits for it).
    import serial
    with FakeBoard() as board, Ser2net([(board.console_path, RFC2217)], clients=10) as exporter:
        url = exporter.url(0)
        refused = serial.SerialException(
            "Remote does not accept parameter change (RFC2217): dict_values([baudrate:REQUESTED, "
            "datasize:REQUESTED, parity:REQUESTED, stopsize:REQUESTED])")
        with mock.patch("serial.rfc2217.Serial.open", side_effect=refused), \
                pytest.raises(LineRefused, match=f"^the console {re.escape(url)} is in use by another client "
                                                 r"\(the exporter acknowledged none of the line's settings") as held:
            Console(url)
        assert held.value.busy
        # Some settings acknowledged: the server's refusal, said as it is.
        refused.args = (refused.args[0].replace("baudrate:REQUESTED", "baudrate:ACTIVE"),)
        with mock.patch("serial.rfc2217.Serial.open", side_effect=refused), \
                pytest.raises(BoardError, match="did not acknowledge the data bits and parity and stop bits") as held:
            Console(url)
        assert not isinstance(held.value, LineRefused)
        # Once free, the line is the job's.
        with attached(url) as shell:
            assert shell.run("echo mine").out == b"mine\n"


def test_a_second_job_on_a_shell_another_job_drives_is_told_it_is_in_use():
    # Both connected, as labgrid's exporter lets them: the second sees the
    # first's commands start, and types nothing into that shell.
    with FakeBoard() as board, Ser2net([(board.console_path, RFC2217)], clients=10) as exporter:
        url = exporter.url(0)
        with attached(url) as first:
            results = []
            driving = threading.Thread(target=lambda: results.extend(first.run(f"sleep 0.3; echo {n}").out
                                                                     for n in range(12)))
            driving.start()
            try:
                time.sleep(0.5)
                started = time.monotonic()
                with pytest.raises(LineRefused, match=f"^the console {re.escape(url)} is in use by another client "
                                                      r"\(another run's commands are on it\)") as held:
                    with attached(url):
                        pass
                assert held.value.busy and time.monotonic() - started < 2.0
            finally:
                driving.join()
            assert results == [f"{n}\n".encode() for n in range(12)]
        # Once the first is done, the line is the second's.
        with attached(url) as second:
            assert second.run("echo mine").out == b"mine\n"


def test_an_exporter_that_drops_the_connection_as_it_opens_is_waited_for(request):
    # ser2net letting go of a stopped run's connection takes the next and
    # drops it: a line not free yet (which the bring-up waits for), not a
    # broken lab.
    dropping = SilentServer(hang_up=True)
    request.addfinalizer(dropping.close)
    url = f"rfc2217://127.0.0.1:{dropping.port}"
    with pytest.raises(LineRefused, match=f"^the console {re.escape(url)} was closed by its exporter as it was "
                                          r"opened \(it may still be letting go of the last client\)$") as raised:
        Console(url)
    assert raised.value.busy


def test_modem_control_that_ser2net_never_acknowledges_on_a_pty_is_named():
    # ser2net cannot set a pseudo-terminal's modem lines, so it never
    # answers for them; without ?ign_set_control pyserial gives up.
    with FakeBoard() as board, Ser2net([(board.console_path, RFC2217)]) as exporter:
        url = exporter.url(0, options="")
        with pytest.raises(BoardError, match=f"cannot reach the console {re.escape(url)}: no RFC 2217 "
                                                "answer .*add \\?ign_set_control"):
            Console(url)


def test_a_server_that_closes_mid_run_is_named():
    for kind, scheme in ((RFC2217, "rfc2217"), (RAW, "socket")):
        with FakeBoard() as board:
            exporter = Ser2net([(board.console_path, kind)])
            url = exporter.url(0, scheme)
            with attached(url) as shell:
                exporter.close()
                with pytest.raises(BoardError, match=f"the console {re.escape(url)} went away "
                                                        r"\(connection lost: .*\); it last said") as raised:
                    shell.run("echo too late", timeout=10)
                # In a lab's words, not pyserial's, and the board's
                # words without the tool's own lines.
                assert "thread" not in str(raised.value)
                assert "/tmp/.jixin-" not in str(raised.value)


def test_a_line_that_takes_nothing_fails_the_write_in_time(request):
    # A raw TCP peer that stops reading, as an exporter whose device is stuck.
    server = SilentServer()
    request.addfinalizer(server.close)
    url = f"socket://127.0.0.1:{server.port}"
    line = NetworkLine(url, role="console", settable=False)
    request.addfinalizer(line.close)
    started = time.monotonic()
    with pytest.raises(BoardError, match=rf"^the console {re.escape(url)} took no input for 1 s "
                                            r"\(\d+ of 50000000 bytes sent\)$"):
        line.write(bytes(50_000_000), timeout=1.0)
    assert time.monotonic() - started < 5


def test_a_python_without_pyserial_is_said_in_one_line():
    with mock.patch.dict(sys.modules, {"serial": None}), \
            pytest.raises(BoardError, match=r"^rfc2217://127\.0\.0\.1:1 needs pyserial, which this Python "
                                               r"\(.*\) does not have: run scripts/setup \(it installs "
                                               r"Debian's python3-serial\)$"):
        Console("rfc2217://127.0.0.1:1")


def test_a_python_without_pyserial_hands_over_to_debians():
    others = [python for python in {shutil.which("python3"), shutil.which("python3.11")}
              if python and os.path.realpath(python) != os.path.realpath(interpreter.DEBIAN_PYTHON)
              and not interpreter.has_modules(python, "serial")]
    if not others or not interpreter.has_modules(interpreter.DEBIAN_PYTHON, "serial"):
        pytest.skip("no python3 without pyserial beside Debian's with it")
    with tempfile.TemporaryDirectory() as scratch:
        script = Path(scratch) / "which_python"
        script.write_text("import sys\nfrom boardlab import interpreter\ninterpreter.use_one_with(\"serial\")\n"
                          "import serial\nprint(sys.executable)\n")
        result = subprocess.run([others[0], str(script)], capture_output=True, text=True, timeout=60,
                                env={**os.environ, "PYTHONPATH": str(builds.SOURCE_DIR)})
    assert (result.stdout, result.stderr) == (f"{interpreter.DEBIAN_PYTHON}\n", "")


def test_the_conversation_both_ways_without_the_password_or_the_payload():
    with tempfile.TemporaryDirectory() as scratch, \
            FakeBoard(login="admin", password="s3cret", prompt="~ $ ", tools=("base64", "sha256sum")) as board:
        log = Path(scratch) / "console.log"
        line = Console(board.console_path, log=(str(log), False))
        try:
            shell = Shell(line, user="admin", password="s3cret", prompt_timeout=10)
            shell.attach()
            shell.run("echo hello from the board")
            transfer.upload(shell, b"\x00\x01" * 500, str(board.root / "file"))
            # Written as it happens, not at the end.
            assert "hello from the board" in log.read_text()
        finally:
            line.close()
        text = log.read_text()
    lines = text.splitlines()
    assert all(re.match(r" *\d+\.\d{3} [<>] ", row) for row in lines), lines[:3]
    assert any(row.endswith("< fake-board login: ") for row in lines), lines[:5]
    assert "> admin\\r" in text
    assert "> [password]" in text
    assert "s3cret" not in text
    assert any(" > " in row and "echo hello from the board" in row for row in lines)
    assert re.search(r"> \[\d+ lines of base64 for .*/file\]", text)
    assert "AAEAAQ" not in text   # the payload's base64


NEEDS_MODULE_SIM = pytest.mark.skipif(not MODULE_SIM, reason="JIXIN_MODULE_SIM not set")


def run_module(url, cable, settings):
    """Starts the module on `url` for one command, sends it a frame from
    the board's side of `cable`, and returns (report, when it answered,
    what came back, the settings of the exporter's end while it ran)."""
    on_line = module.HostModule(MODULE_SIM, url)
    try:
        running = on_line.start(module.ModuleScript(answer=3), settings)
        running.go(time.monotonic())
        port = os.open(cable.board_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(port)
        try:
            os.write(port, FRAME)
            frame = running.wait_frame(5)
            time.sleep(0.5)
            answer = os.read(port, 100)
            # ser2net puts the line back as it found it when the
            # connection closes.
            settings = cable.host_settings()
        finally:
            os.close(port)
        return running.stop(), frame, answer, settings
    finally:
        on_line.close()


@NEEDS_MODULE_SIM
def test_the_module_answers_and_its_line_follows_each_command(request):
    cable = Cable()
    request.addfinalizer(cable.close)
    with Ser2net([(cable.host_path, RFC2217)]) as exporter:
        report, frame, answer, attrs = run_module(exporter.url(0), cable, LineSettings(9600, 8, "odd", 2))
    # What the exporter set on its line. A pseudo-terminal keeps the
    # speed and the stop bits; what it does with parity and sizes
    # depends on the kernel.
    assert report.received == FRAME
    assert frame is not None
    assert answer == b"\x30\x31\x32"
    assert (attrs[4], attrs[5]) == (termios.B9600, termios.B9600)
    assert attrs[2] & termios.CSTOPB, "two stop bits were not set through RFC 2217"


@NEEDS_MODULE_SIM
def test_raw_tcp_says_once_that_it_cannot_set_the_line(request, caplog):
    cable = Cable()
    request.addfinalizer(cable.close)
    with Ser2net([(cable.host_path, RAW)]) as exporter, caplog.at_level(logging.WARNING, "boardlab"):
        url = exporter.url(0, "socket")
        report, _, answer, _ = run_module(url, cable, LineSettings(9600, 8, "odd", 2))
    assert [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING] == [
        f"the module line {url} is raw TCP: this tool cannot set its speed, data bits, parity or stop bits, so they "
        "stay as the lab set them (say them with --line)"]
    assert (report.received, answer) == (FRAME, b"\x30\x31\x32")


@NEEDS_MODULE_SIM
def test_an_unreachable_module_line_names_its_url():
    url = f"rfc2217://127.0.0.1:{free_port()}"
    with pytest.raises(BoardError, match=f"^cannot reach the module line {re.escape(url)}: Connection refused$"):
        module.HostModule(MODULE_SIM, url)


@pytest.mark.parametrize("said, why", [
    # pyserial 3.5's own words, as Debian 12 has it.
    ("Remote does not accept parameter change (RFC2217): dict_values([baudrate:ACTIVE, datasize:ACTIVE, "
     "parity:REQUESTED, stopsize:REQUESTED])", "the server did not acknowledge the parity and stop bits (RFC 2217)"),
    ("Remote does not accept parameter change (RFC2217): dict_values([baudrate:REQUESTED, datasize:ACTIVE, "
     "parity:ACTIVE, stopsize:ACTIVE])", "the server did not acknowledge the baud rate (RFC 2217)"),
    ("Remote does not seem to support RFC2217 or BINARY mode [we-BINARY:False(INACTIVE)]", "no RFC 2217 answer"),
    ("timeout while waiting for option 'baudrate'", "no RFC 2217 answer"),
    ("Could not open port rfc2217://lab:4001: [Errno 111] Connection refused", "Connection refused"),
    ("Could not open port rfc2217://nosuch:4001: [Errno -2] Name or service not known", "Name or service not known"),
    ("connection failed (reader thread died)", "the exporter closed the connection"),
    ("connection failed (socket error): [Errno 104] Connection reset by peer", "Connection reset by peer"),
    ("socket disconnected", "the exporter closed the connection"),
    ("read failed: [Errno 110] Connection timed out", "Connection timed out"),
    ("Attempting to use a port that is not open", "the connection was closed"),
])
def test_pyserials_words_are_said_as_what_a_lab_acts_on(said, why):
    from boardlab.network import _why
    assert _why(Exception(said)).startswith(why)
