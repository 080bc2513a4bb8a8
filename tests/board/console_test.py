#!/usr/bin/env python3
"""The board driver against consoles played on the host: a busybox shell on
a pseudo-terminal, behind a cable that can lose or add bytes. No board is
booted here."""

import argparse
import contextlib
import json
import logging
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
from unittest import mock
from pathlib import Path

import pytest

from board_cases import FRAME
from fake_board import attached, stand_in

from boardlab import bringup, builds, holders, install, module, options, transfer
from boardlab.programs import PROGRAMS
from boardlab.board import Board, BoardFacts, PowerCommand
from boardlab.cable import Cable
from boardlab.hostboard import FakeBoard, busybox
from boardlab.errors import BoardError, BoardFileError, UsageError
from boardlab import description
from boardlab.description import BoardDescription, ConsoleAddress, Install
from boardlab.line import LineSettings
from boardlab.console import Console
from boardlab.shell import RESTORE_TERMINAL, SAVED_TERMINAL, board_output

MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", "")
# Every byte value, then bytes no pattern would repeat.
DATA = bytes(range(256)) * 4 + os.urandom(3000)


def test_prompt_that_never_comes_is_named_with_what_the_console_said():
    with FakeBoard(script="printf 'U-Boot 2024.01\\r\\nStarting kernel ...\\r\\n'; exec cat >/dev/null") as board:
        started = time.monotonic()
        with pytest.raises(BoardError, match=r"no shell prompt on /dev/pts/\d+ within 4 s; "
                                                r"the console said .*Starting kernel"):
            with attached(board, prompt_timeout=4):
                pass
        assert time.monotonic() - started < 6
        # A person would have pressed Enter.
        assert b"\r" in bytes(board.cable.to_board)


# (user on the board, its password, the login given, what follows)
@pytest.mark.parametrize("user, password, given, refused", [
    ("root", "", "root", None),
    ("admin", "secret", "admin:secret", None),
    ("admin", "secret", "admin:wrong", "login refused for admin on /dev/pts/"),
    ("admin", "secret", "admin", "login refused for admin .*--login USER:PASSWORD"),
])
def test_logins(user, password, given, refused):
    with FakeBoard(login=user, password=password, prompt="~ $ ") as board:
        name, _, secret = given.partition(":")
        if refused:
            with pytest.raises(BoardError, match=refused) as raised:
                with attached(board, user=name, password=secret or None):
                    pass
            assert "wrong" not in str(raised.value)
        else:
            with attached(board, user=name, password=secret or None) as shell:
                assert shell.run("echo logged in").out == b"logged in\n"


SECRET = "Sekr3t-PW-xyz"


@pytest.mark.parametrize("given", [SECRET, "wrong-" + SECRET])
def test_a_password_the_board_echoes_is_in_no_log_and_no_error(tmp_path, given):
    log = tmp_path / "console.log"
    with FakeBoard(login="admin", password=SECRET, prompt="~ $ ", echo_password=True) as board:
        try:
            with attached(board, user="admin", password=given, log=(str(log), False)) as shell:
                assert shell.run("echo logged in").out == b"logged in\n"
                seen = shell.console.since(0)
        except BoardError as refused:
            assert given != SECRET
            said = str(refused)
            assert "login refused" in said and SECRET not in said, said
        else:
            assert given == SECRET and SECRET.encode() not in seen
    # Echoed (the board's own line shows it was), and kept out.
    assert "< *************" in log.read_text()
    assert SECRET not in log.read_text()
    assert log.stat().st_mode & 0o777 == 0o600


def test_a_console_log_is_never_written_through_a_link(tmp_path):
    target = tmp_path / "someone-elses-file"
    target.write_text("kept\n")
    (tmp_path / "console.log").symlink_to(target)
    with FakeBoard() as board:
        with pytest.raises(BoardError, match="cannot write the console log .*console.log: Too many levels"):
            with attached(board, log=(str(tmp_path / "console.log"), False)):
                pass
    assert target.read_text() == "kept\n"


COMMAND = ("printf 'out JXS\\n\\377 2'; printf 'err\\n' >&2; exit 3  # " + "x" * 120)


@pytest.mark.parametrize("prompt, echo", [("/ # ", True), ("root@board:~# ", False), ("board> ", True)])
def test_output_error_and_status_come_apart(prompt, echo):
    with FakeBoard(prompt=prompt, echo=echo) as board, attached(board) as shell:
        result = shell.run(COMMAND)
        assert (result.out, result.err, result.status) == (b"out JXS\n\xff 2", b"err\n", 3)
        assert shell.run("true").out == b""


def test_stray_bytes_in_the_output_are_read_again():
    # A kernel message lands in the middle of a dump, with words that
    # look like bytes in it.
    with FakeBoard() as board, attached(board) as shell:
        board.cable.inject_to_host(b"JXB", b"\r\n[   12.3] usb 1-1: de ad be ef\r\n")
        result = shell.run("printf 'abc'; printf 'x' >&2")
        assert (result.out, result.err) == (b"abc", b"x")
        assert board.cable.pending_injections() == [], "the stray bytes were never sent"


def test_board_without_od_uses_hexdump():
    with FakeBoard(tools=("hexdump",), without=("od",)) as board, attached(board) as shell:
        assert "od" not in shell.tools()
        assert shell.run("printf '\\001\\377'").out == b"\x01\xff"


def test_a_stock_openwrt_busybox_is_enough():
    # OpenWrt's default busybox: hexdump but no od, no stty, no base64 or
    # uudecode; sha256sum. Uploads go through the shell's printf, echoed back.
    with FakeBoard(tools=("hexdump", "sha256sum"), without=("od", "stty")) as board, attached(board) as shell:
        path = board.root / "jixin" / "program"
        assert transfer.upload(shell, DATA, str(path)) == ("printf", "sha256sum", False)
        check_installed(board, path, DATA)


def test_closing_leaves_no_files_behind():
    with FakeBoard() as board:
        with attached(board) as shell:
            shell.run("echo something")
            # Its output and error output, kept between commands.
            session = set(Path("/tmp").glob(f".jixin-*-{shell.session}.*"))
            assert len(session) == 2
            started = time.monotonic()
            shell.close()
            assert time.monotonic() - started < 2
        assert [path for path in session if path.exists()] == []


def test_a_lost_sessions_files_are_removed_by_the_next_one():
    gone = subprocess.Popen(["true"])
    gone.wait()
    lost, running = (Path(f"/tmp/.jixin-{pid}-000000.out") for pid in (gone.pid, os.getpid()))
    left = lost   # until the session names its own
    for path in (lost, running):
        path.write_bytes(b"")
    try:
        with FakeBoard() as board:
            with attached(board) as shell:
                assert not lost.exists()
                assert running.exists()
                # A line lost mid-run on a console: its shell outlives
                # the session, and the next one finds the files.
                left = Path(f"/tmp/.jixin-{int(shell.run('echo $PPID').out)}-111111.out")
                left.write_bytes(b"")
            with attached(board):
                assert not left.exists()
                assert running.exists()
    finally:
        for path in (lost, running, left):
            path.unlink(missing_ok=True)


def running_on_the_host(tag: str) -> list:
    """The pids of processes whose command line holds `tag`."""
    found = []
    for entry in Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            if entry.name.isdigit() and tag.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
    return found


# A console that is the shell's controlling terminal, and one that is not
# (an init's shell on /dev/console, where Ctrl-C reaches nobody), with and
# without setsid on the board; and a command that outlives a lost run.
@pytest.mark.parametrize("terminal, tools", [(True, ()), (False, ()), (False, ("setsid",))],
                         ids=["controlling terminal", "no controlling terminal", "no controlling terminal, setsid"])
def test_command_that_does_not_end_is_interrupted(terminal, tools):
    tag = f"29.{os.getpid()}{len(tools)}{int(terminal)}"
    # Where the board can put it in a group of its own, a command's
    # children go with it.
    command = f"sleep {tag}; echo after" if terminal or tools else f"sleep {tag}"
    with FakeBoard(tools=tools, controlling_terminal=terminal) as board:
        try:
            with attached(board) as shell:
                started = time.monotonic()
                with pytest.raises(BoardError, match=f"'{re.escape(command)}' did not finish within 1 s"):
                    shell.run(command, timeout=1)
                assert time.monotonic() - started < 2.0
                assert shell.run("echo back").out == b"back\n"
                assert not shell.stopped_answering
                assert running_on_the_host(tag) == []
                # A run killed mid-command: the next finds the shell at once.
                shell.start(command)
                time.sleep(0.5)
            started = time.monotonic()
            with attached(board, prompt_timeout=5) as shell:
                assert shell.run("echo back").out == b"back\n"
            assert time.monotonic() - started < 5.0
            assert running_on_the_host(tag) == []
        finally:
            for pid in running_on_the_host(tag):
                os.kill(pid, signal.SIGKILL)


def test_shell_that_freezes_is_said_to_have_stopped_answering():
    with FakeBoard() as board, attached(board) as shell:
        # The board's own shell stops, as in an emulator that froze:
        # what it said comes without the echo of our own command.
        with pytest.raises(BoardError, match="did not finish within 1 s on .*; the board said nothing$"):
            shell.run("printf '\\n'; kill -STOP $PPID; sleep 30", timeout=1)
        assert shell.stopped_answering


def test_the_boards_words_leave_out_our_own():
    echo = (b"/ # echo JX''G0badcafe; sh -c 'sleep 300' >/tmp/.jixin-1.out 2>/tmp/.jixin-1.err </dev/null; e\r"
            b"cho JX''S0badcafe $? $(wc -c </tmp/.jixin-1.out); echo JX''E0badcafe\r\nJXG0badcafe\r\n")
    result = b"JXS0badcafe 0 3 0\r\nJXB0badcafe\r\n 75 70 0a\r\nJXO0badcafe\r\nJXE0badcafe\r\n/ # "
    kernel = b"[  212.3] Unable to handle kernel NULL pointer dereference\r\n"
    for said, words in [(echo, "nothing"), (echo + kernel, repr(kernel.decode().strip())),
                        # A window that begins inside a dump.
                        (result[35:] + kernel, repr("/ # " + kernel.decode().strip())),
                        (echo + result, "'/ #'"), (b"U-Boot 2024.01\r\n=> ", "'U-Boot 2024.01 | =>'")]:
        assert board_output(said) == words
    # The echo of a line of ours that the line lost partway, before
    # its first marker.
    upload = b"mkdir -p /tmp/jx2 && rm -f /tmp/jx2/jixin_reboot.part && jx_stty=$(stty -g) && echo JX''U0badcafe"
    assert board_output(b"/ # " + upload[:70], sent=[upload]) == "'/ #'"
    assert board_output(kernel + b"/ # " + upload[:30], sent=[upload]) == repr(kernel.decode().strip() + " | / #")
    # ... and one the line editor wrapped at the terminal's width.
    wrapped = b"\r\r\n".join(upload[i:i + 40] for i in range(0, 90, 40))
    assert board_output(b"/ # " + wrapped, sent=[upload]) == "'/ #'"


# What a run cut short (killed, or its line lost) can leave the board's
# shell doing, on each shell a board runs, and the next run's attach that
# frees it with keys alone.
SHELLS = {"busybox sh": None, "bash": "exec /usr/bin/bash --norc --noprofile -i", "dash": "exec /usr/bin/dash -i"}


def cut(board, keys):
    """A run that found the prompt, typed `keys` and was cut: its line
    closed as it was."""
    console = Console(board.console_path)
    try:
        console.wait_quiet(0, 0.3, 5)
        console.write(keys)
        time.sleep(0.5)
    finally:
        console.close()


def test_the_next_attach_frees_each_state_on_each_shell():
    for name, script in SHELLS.items():
        with tempfile.TemporaryDirectory() as scratch:
            ran = Path(scratch) / "ran"
            states = {
                # Ctrl-U drops it: Enter alone would run it.
                "a half-typed line": f": >{ran}".encode(),
                "a command still running": b"sleep 300\n",
                # An upload's reader that still waits for its lines,
                # with the terminal as the upload set it.
                "an upload's reader": (f"{SAVED_TERMINAL}=$(stty -g) && {transfer.READING_TERMINAL} && "
                                       f"head -n 1000 >/dev/null; {RESTORE_TERMINAL}\nAAAA\n").encode()}
            for state, keys in states.items():
                with FakeBoard(script=script) as board:
                    cut(board, keys)
                    started = time.monotonic()
                    with attached(board) as shell:
                        took = time.monotonic() - started
                        assert shell.run("echo ready").out == b"ready\n"
                        terminal = shell.run("stty -a </dev/tty").out.decode().replace(";", " ").split()
                    assert took < 10
                    assert not ran.exists()
                    assert "echo" in terminal
                    assert "icanon" in terminal


def test_an_upload_whose_sender_is_gone_ends_by_itself():
    # The host stops sending mid-upload and nobody comes back: the
    # board's reader gives up on its own, and puts the terminal back.
    class Cut(Exception):
        pass

    def cut_short(done, total, board_side=False):
        if done:
            raise Cut

    def reading():
        """The board's commands still running (its reader), seen from
        the host: a byte sent to look would keep the reader waiting."""
        return subprocess.run(["ps", "-o", "pid=", "--ppid", str(board.process.pid)], capture_output=True,
                              text=True).stdout.split()

    with FakeBoard(tools=("base64", "sha256sum"), baud=115200) as board:
        with attached(board) as shell, pytest.raises(Cut):
            transfer.upload(shell, DATA * 4, str(board.root / "program"), progress=cut_short)
        cut = time.monotonic()
        assert reading()
        # The cable still carries what was sent before the cut; then
        # the reader's own time runs out (a loaded host stretches both).
        while reading() and time.monotonic() - cut < transfer.READER_GIVES_UP + 30:
            time.sleep(0.5)
        assert reading() == [], "the reader did not give up by itself"
        console = Console(board.console_path)
        try:
            # Enter alone brings the prompt: no interrupt is needed.
            offset = console.mark()
            console.write(b"echo back; stty -a\n")
            found, _ = console.wait_for(re.compile(rb"\nback\r\n(?s:.*)icanon.*\n"), offset, 5)
        finally:
            console.close()
    said = console.since(offset).decode("ascii", "replace")
    assert found is not None, f"the reader did not give up by itself: {said!r}"
    said = said.replace(";", " ").split()
    assert "echo" in said
    assert "-icanon" not in said


def check_installed(board, path, data):
    assert path.read_bytes() == data
    assert path.stat().st_mode & 0o777 == 0o755
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]


def test_each_decoder_and_checksum():
    # (tools the board has, decoder, checksum and compression used,
    # terminal echo)
    cases = [(("base64", "sha256sum", "gunzip"), ("base64", "sha256sum", True), True),
             (("base64", "sha256sum"), ("base64", "sha256sum", False), False),
             (("uudecode", "md5sum", "gunzip"), ("uudecode", "md5sum", True), False),
             (("/usr/bin/cksum",), ("printf", "cksum", False), True)]
    for tools, used, echo in cases:
        with FakeBoard(tools=tools, echo=echo) as board, attached(board) as shell:
            path = board.root / "jixin" / "program"
            sent = []
            assert transfer.upload(shell, DATA, str(path),
                                   progress=lambda done, total, board_side=False: sent.append(done)) == used
            check_installed(board, path, DATA)
            assert sent[-1] == len(DATA)


# Each decoder's command as a board runs it: with busybox's shell and
# applets, and with a distribution's (dash, coreutils' base64, sharutils'
# uudecode, which stops short of a file without its end line).
TOOLSETS = {"busybox": (lambda: [busybox(), "sh", "-c"], lambda tool: busybox()),
            "debian": (lambda: ["/bin/dash", "-c"], lambda tool: shutil.which(tool, path="/usr/bin:/bin"))}


@pytest.mark.parametrize("toolset", TOOLSETS)
@pytest.mark.parametrize("decoder", transfer.DECODERS, ids=lambda decoder: decoder.name)
def test_each_decoder_gives_back_a_payload_of_every_length(tmp_path, decoder, toolset):
    shell, tool = TOOLSETS[toolset]
    if decoder.needs:
        if not tool(decoder.needs):
            pytest.skip(f"no {decoder.needs} in /usr/bin")
        (tmp_path / decoder.needs).symlink_to(tool(decoder.needs))
    per_line = decoder.line_bytes
    # Within a line, a line's worth, and whole lines with a byte short or over.
    for size in (1, per_line - 1, per_line, per_line + 1, 3 * per_line - 1, 3 * per_line, 3 * per_line + 1):
        data = bytes((size * 7 + i * 131) % 256 for i in range(size))
        decoded = subprocess.run([*shell(), decoder.command()], input=b"".join(decoder.encode(data)),
                                 env={"PATH": str(tmp_path)}, capture_output=True, timeout=30)
        assert (decoded.stdout, decoded.returncode) == (data, 0), (size, decoded.stderr)


# Values that would run a command in the board's shell if typed raw.
HOSTILE = ["$(touch {marker})", "`touch {marker}`", "x;touch {marker}", "x'y", "x y", "-x", "x\ntouch {marker}"]


@pytest.mark.parametrize("value", HOSTILE)
def test_a_port_or_folder_that_is_no_plain_path_is_refused_in_one_line(tmp_path, value):
    marker = tmp_path / "PWNED"
    value = value.format(marker=marker)
    real = dict(console=ConsoleAddress("/dev/ttyUSB0"), loopback=True)
    # After the / a leading - is a name like any (/dev/-x is no option).
    for port in (value, f"/dev/{value}") if value != "-x" else (value,):
        with pytest.raises(UsageError, match=r"^--port .* is not a device path: one from / of letters"):
            description.check(BoardDescription(**real, port=port))
    board_file = tmp_path / "board.toml"
    board_file.write_text(f'console = "/dev/ttyUSB0"\nloopback = true\nport = {json.dumps(port)}\n')
    with pytest.raises(BoardFileError, match=r"^.*board.toml: port .* is not a device path"):
        description.load(str(board_file))
    if "\n" in value or not value.startswith("/"):
        with pytest.raises(UsageError, match=r"^--install-dir .* is not a folder's path on the board"):
            description.check(BoardDescription(**real, port="/dev/ttyS1", install=Install(directory=value)))
    assert not marker.exists()


def test_an_upload_lands_at_exactly_the_path_it_was_given(tmp_path):
    marker = tmp_path / "PWNED"
    with FakeBoard(tools=("base64", "sha256sum")) as board, attached(board) as shell:
        for value in HOSTILE[:-1]:
            folder = board.root / "with space" / value.format(marker=marker)
            transfer.upload(shell, DATA, str(folder / "program"))
            check_installed(board, folder / "program", DATA)
    assert not marker.exists()


@pytest.mark.parametrize("made, refused", [
    (None, None),
    ("mkdir -m 777 {dir}", " writable by other users \\(drwxrwxrwx\\)"),
    ("mkdir {dir} && chown 65534 {dir}", " owned by another user \\(uid 65534; this login's is 0\\)"),
    ("ln -s /tmp {dir}", " a symbolic link"),
    (": >{dir}", ": mkdir: can't create directory .*: File exists"),
])
def test_the_install_folder_is_the_logging_in_users_alone(made, refused):
    if os.geteuid() != 0 and made and "chown" in made:
        pytest.skip("a folder of another user's is made as root")
    with FakeBoard(tools=("base64", "sha256sum", "chown")) as board, attached(board) as shell:
        folder = board.root / "jixin"
        if made:
            subprocess.run(made.format(dir=folder), shell=True, check=True)
        if refused:
            with pytest.raises(BoardError, match=f"install folder {folder} on the board( is)?{refused}"):
                install.own_folder(shell, str(folder))
        else:
            install.own_folder(shell, str(folder))
            assert folder.stat().st_mode & 0o777 == 0o700
            install.own_folder(shell, str(folder))
        # The commands' output files are the user's alone.
        files = [path for path in Path("/tmp").glob(".jixin-*") if shell.session in path.name]
        assert files and all(path.stat().st_mode & 0o777 == 0o600 for path in files)


def test_a_session_that_logged_in_leaves_the_console_at_its_login_prompt():
    with FakeBoard(login="admin", password="secret", prompt="~ $ ") as board:
        for _ in range(2):
            with attached(board, user="admin", password="secret") as shell:
                assert shell.run("echo in").out == b"in\n"
                shell.close()
                # What the console shows next: the login prompt, no shell.
                found, _ = shell.console.wait_for(re.compile(rb"login: $"), shell.console.mark() - 20, 5)
                assert found, shell.console.since(0)[-200:]


@pytest.mark.parametrize("checker", ["sha256sum", "md5sum", "cksum", None])
def test_the_programs_a_run_uses_are_named_with_their_build(tmp_path, checker):
    # A stand-in (a stale build, another's script) is none of this host's
    # builds; a build the tool sent is that build, by its sum on the board.
    if not (builds.programs_dir("amd64") / PROGRAMS[0]).exists():
        pytest.skip("needs the amd64 build (CTest's board_images makes it)")
    for program in PROGRAMS:
        (tmp_path / program).write_text(stand_in())
        (tmp_path / program).chmod(0o755)
    # The host's busybox has no cksum: coreutils' stands in.
    board_checker = shutil.which("cksum") if checker == "cksum" else checker
    tools = ("base64", *(tool for tool in (board_checker,) if tool), *(str(tmp_path / p) for p in PROGRAMS))
    with FakeBoard(tools=tools) as board, attached(board) as shell:
        found = install.programs_on_path(shell)
        assert [(f.program, f.path, f.build) for f in found] == [(p, str(board.root / "bin" / p), None)
                                                                  for p in PROGRAMS]
        if checker is None:
            assert all(f.checksum == "" and "no checksum tool" in str(f) for f in found)
            return
        stand_in_sum = " ".join(transfer.CHECKSUMS[["sha256sum", "md5sum", "cksum"].index(checker)].of(
            stand_in().encode()))
        assert [f.checksum for f in found] == [stand_in_sum] * 2
        assert "none of this host's builds" in str(found[0])
        folder = tmp_path / "installed"
        install.install(Board(shell, BoardFacts(name="fake", port="/dev/null")), "amd64", str(folder))
        found = install.programs_on_path(shell)
        assert [(f.path, f.build) for f in found] == [(str(folder / p), "amd64") for p in PROGRAMS]
        assert str(found[0]).startswith(f"{folder / PROGRAMS[0]} (the amd64 build, {checker} ")


def test_a_program_on_the_path_that_is_none_of_the_builds_is_said(tmp_path):
    for program in PROGRAMS:
        (tmp_path / program).write_text(stand_in())
        (tmp_path / program).chmod(0o755)
    master, slave = os.openpty()
    try:
        with FakeBoard(tools=("sha256sum", *(str(tmp_path / p) for p in PROGRAMS))) as board:
            run = subprocess.run([sys.executable, str(builds.SOURCE_DIR / "scripts" / "board"), "--console",
                                  board.console_path, "--module-line", os.ttyname(slave), "--port", "/dev/null",
                                  "--allow-held-port", "jixin_watch"], capture_output=True, text=True, timeout=120)
    finally:
        os.close(master)
        os.close(slave)
    assert run.returncode == 0, run.stdout + run.stderr
    for program in PROGRAMS:
        assert re.search(f"^board: {program} on the board's PATH is {re.escape(str(board.root))}/bin/{program} "
                         r"\(none of this host's builds, sha256sum [0-9a-f]{16}\): it is tested as it is",
                         run.stderr, re.MULTILINE), run.stderr


def test_a_session_leaves_the_shells_path_as_it_found_it():
    with FakeBoard() as board:
        with attached(board) as shell:
            before = shell.run("echo $PATH").out
            shell.run_here("export PATH=/tmp/jixin:$PATH")
            assert shell.run("echo $PATH").out == b"/tmp/jixin:" + before
            shell.close()
        with attached(board) as shell:
            assert shell.run("echo $PATH").out == before


def test_lost_byte_is_a_clear_error_and_installs_nothing():
    for tools in (("base64", "sha256sum", "gunzip"), ("uudecode", "md5sum"), ("/usr/bin/cksum",)):
        with FakeBoard(tools=tools) as board, attached(board) as shell:
            shell.tools()
            # printf's escapes: a lost leading zero (\00 for \000) changes
            # no byte, a lost backslash always does.
            board.cable.drop_to_board(1500, byte=ord("\\") if tools == ("/usr/bin/cksum",) else None)
            path = board.root / "jixin" / "program"
            with pytest.raises(BoardError, match="(checksum mismatch|refused the upload).*nothing was installed"):
                transfer.upload(shell, DATA, str(path))
            assert list(path.parent.iterdir()) == []
            # And the next one goes through.
            transfer.upload(shell, DATA, str(path))
            check_installed(board, path, DATA)


def test_lost_line_end_stalls_and_leaves_the_terminal_as_it_was():
    with FakeBoard(tools=("base64", "sha256sum")) as board, attached(board) as shell:
        shell.tools()
        board.cable.drop_to_board(1500, byte=ord("\n"))
        path = board.root / "jixin" / "program"
        with pytest.raises(BoardError, match="upload to .* stalled.*nothing was installed"):
            transfer.upload(shell, DATA, str(path), stall_timeout=2)
        assert list(path.parent.iterdir()) == []
        words = shell.run("stty -a </dev/tty").out.decode().replace(";", " ").split()
        assert "echo" in words


def test_an_interrupted_upload_leaves_no_part_and_the_shell_ready_at_once():
    # A slow line, so that Ctrl-C comes while the board still reads.
    with FakeBoard(tools=("base64", "sha256sum"), baud=115200) as board, attached(board) as shell:
        shell.tools()
        path = board.root / "jixin" / "program"

        interrupted = []

        def interrupt(done, total, board_side=False):
            if done:
                interrupted.append(time.monotonic())
                raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            transfer.upload(shell, DATA, str(path), progress=interrupt)
        assert list(path.parent.iterdir()) == []
        assert shell.run("echo ready").out == b"ready\n"
        assert time.monotonic() - interrupted[0] < 5
        assert "echo" in shell.run("stty -a </dev/tty").out.decode().replace(";", " ").split()


def test_board_without_checksum_tool_is_refused():
    with FakeBoard(tools=("base64",)) as board, attached(board) as shell:
        with pytest.raises(BoardError, match="no sha256sum, md5sum or cksum"):
            transfer.upload(shell, DATA, str(board.root / "program"))
        assert not (board.root / "program.part").exists()


def test_build_follows_the_core():
    for machine, build in (("aarch64", "arm64"), ("armv8l", "armel"), ("armv7l", "armel"),
                           ("armv6l", "armel"), ("armv5tejl", "armel"), ("arm", "armel"),
                           ("riscv64", "riscv64"), ("x86_64", "amd64")):
        assert builds.pick_build(machine) == build
    for machine, little_endian, build in (("mips", True, "mipsel"), ("mips", False, "mips"),
                                          ("mips64", True, "mipsel"), ("mips64", False, "mips")):
        assert builds.pick_build(machine, little_endian) == build
    # A MIPS core whose byte order could not be read gets nothing.
    for machine, why in (("armv7b", "there are builds for ARM, MIPS, RISC-V and x86-64 only"),
                         ("aarch64_be", "there are builds for ARM, MIPS, RISC-V and x86-64 only"),
                         ("i686", "there are builds for ARM, MIPS, RISC-V and x86-64 only"),
                         ("mips", "its byte order could not be read"),
                         ("ppc64le", "there are builds for ARM, MIPS, RISC-V and x86-64 only")):
        with pytest.raises(BoardError, match=f"^no build for a board whose core is "
                                                                       f"'{machine}': {why}$"):
            builds.pick_build(machine)


def test_a_build_that_does_not_run_is_removed_and_the_working_one_kept():
    # An x86-64 board (this host, over SSH, say) given an ARM build,
    # over a build that runs there.
    working = b"#!/bin/sh\nexit 255\n"
    with tempfile.TemporaryDirectory() as scratch:
        uname = Path(scratch) / "uname"
        uname.write_text("#!/bin/sh\necho x86_64\n")
        uname.chmod(0o755)
        directory = Path(scratch) / "jixin"
        with FakeBoard(tools=(str(uname), "base64", "sha256sum"), without=("uname",)) as board, \
                attached(board) as shell:
            target = Board(shell, BoardFacts(name="fake", port="/dev/null"))
            shell.run(f"mkdir -p {directory}")
            with mock.patch.object(builds, "stripped", return_value=working):
                install.install(target, "amd64", str(directory))
            with mock.patch.object(builds, "stripped", return_value=b"#!/bin/sh\nexit 126\n"), \
                    pytest.raises(BoardError) as raised:
                install.install(target, "armel", str(directory))
            assert str(raised.value) == ("the armel build does not run on this board (exit status 126, the board "
                                         "cannot execute it); choose another with --build (amd64)")
            assert sorted(path.name for path in directory.iterdir()) == ["jixin_reboot", "jixin_watch"]
            for path in directory.iterdir():
                assert path.read_bytes() == working
            assert target.facts.programs["amd64"].directory == str(directory)


def test_only_the_builds_for_the_core_are_offered():
    for machine, little_endian, offered in (
            ("aarch64", None, ["arm64", "armel", "armhf", "armel-glibc"]),
            ("armv7l", None, ["armel", "armhf", "armel-glibc"]),
            ("armv6l", None, ["armel", "armel-glibc"]), ("armv5tejl", None, ["armel", "armel-glibc"]),
            ("mips", False, ["mips"]), ("x86_64", None, ["amd64"]), ("ppc64le", None, [])):
        assert builds.builds_for(machine, little_endian) == offered


def test_a_mips_board_is_told_apart_by_its_shells_byte_order():
    # uname says "mips" in both byte orders; the fake board's /bin/sh is
    # this host's, little-endian.
    with tempfile.TemporaryDirectory() as scratch:
        uname = Path(scratch) / "uname"
        uname.write_text("#!/bin/sh\necho mips\n")
        uname.chmod(0o755)
        # With od, and with hexdump alone, as OpenWrt's busybox has it.
        for tools, without in (((str(uname),), ("uname",)), ((str(uname), "hexdump"), ("uname", "od"))):
            with FakeBoard(tools=tools, without=without) as board, attached(board) as shell:
                assert install.pick_build(shell) == "mipsel", tools


def test_each_holder_is_named_with_its_remedy():
    cases = [([(812, "agetty")], "/dev/ttyS1 on the board is held by agetty (pid 812): a login on the port "
                                 "answers the module's bytes and takes the reply away: systemctl disable --now "
                                 "serial-getty@ttyS1.service, or drop console=ttyS1 from the kernel's command line"),
             ([(90, "ModemManager")], 'ENV{ID_MM_DEVICE_IGNORE}="1"'),
             ([(91, "brltty")], "remove it (apt remove brltty)"),
             ([(92, "minicom"), (93, "getty")], "held by minicom (pid 92), getty (pid 93): a login on the port")]
    for held, said in cases:
        message = holders.held_port_message("/dev/ttyS1", held)
        assert said in message
        assert message.endswith("(--allow-held-port runs the commands anyway)"), message
    assert "held by minicom (pid 7): stop it" in holders.held_port_message("/dev/ttyS1", [(7, "minicom")])


def test_a_process_holding_or_naming_the_port_is_found(request):
    # A port nobody holds: the far end of a pseudo-terminal.
    master, end = pty.openpty()
    port = os.ttyname(end)
    os.close(end)
    request.addfinalizer(lambda: os.close(master))
    name = port.removeprefix("/dev/")
    with FakeBoard() as fake, attached(fake) as shell:
        assert holders.port_holders(shell, port) == [], "the search must not find itself"
        # Opened; named as a getty names it; named in full; a longer name.
        cases = [(f"sleep 30 <{port}", "sleep", True),
                 (f"sh -c 'sleep 30; :' {name} </dev/null", "sh", True),
                 (f"sh -c 'sleep 30; :' x {port} </dev/null", "sh", True),
                 (f"sh -c 'sleep 30; :' {port}9 </dev/null", "sh", False)]
        for command, program, found in cases:
            pid = int(shell.run(f"{command} >/dev/null 2>&1 & echo $!").out)
            try:
                assert ((pid, program) in holders.port_holders(shell, port)) == found
            finally:
                shell.run(f"kill {pid}")
        # A board that is this host (over SSH): the tool's own process,
        # whose command line names the port, is not a holder.
        tool = subprocess.Popen(["sh", "-c", "sleep 30; :", "x", port])
        try:
            time.sleep(0.2)
            assert (tool.pid, "sh") in holders.port_holders(shell, port)
            with mock.patch.object(holders.os, "getpid", return_value=tool.pid):
                assert (tool.pid, "sh") not in holders.port_holders(shell, port)
        finally:
            tool.kill()
            tool.wait()


def test_a_port_named_by_a_long_link_is_searched_as_its_device_too(request, tmp_path):
    # A by-id name of 120 characters and more, as udev makes them for a
    # USB bridge with a long serial number: the search's own command is
    # as long as for ttyS1, and the shell is left as it was.
    master, end = pty.openpty()
    device = os.ttyname(end)
    os.close(end)
    request.addfinalizer(lambda: os.close(master))
    by_id = tmp_path / "serial" / "by-id" / ("usb-FTDI_FT232R_USB_UART_" + "A" * 80 + "-if00-port0")
    by_id.parent.mkdir(parents=True)
    by_id.symlink_to(device)
    assert len(str(by_id)) >= 120
    with FakeBoard(tools=("readlink",)) as fake, attached(fake) as shell:
        assert holders.port_holders(shell, str(by_id)) == [], "the search must not find itself"
        for command, program in ((f"sleep 30 <{by_id}", "sleep"), (f"sh -c 'sleep 30; :' x {by_id} </dev/null", "sh"),
                                 (f"sleep 30 <{device}", "sleep")):
            pid = int(shell.run(f"{command} >/dev/null 2>&1 & echo $!").out)
            try:
                assert (pid, program) in holders.port_holders(shell, str(by_id))
            finally:
                shell.run(f"kill {pid}")
        assert shell.run("echo ${JX_PORT-unset} ${JX_DEVICE-unset} ${JX_NAMED-unset}").out == b"unset unset unset\n"


def test_the_port_search_spells_no_port_name():
    for name in ("ttyS1", "ttyUSB0", "pts/3", "serial.0", "tty+x"):
        pattern = holders.regex_not_naming(name)
        assert name not in pattern
        for flavour in ("-G", "-E"):
            found = subprocess.run(["grep", "-x", flavour, pattern], input=f"{name}\nttyAMA1\nserialx0\n",
                                   capture_output=True, text=True)
            assert found.stdout == f"{name}\n"


def parser(suite=False):
    parser = argparse.ArgumentParser(prog="scripts/board", add_help=False)
    options.add_options(parser, suite)
    return parser


def test_commands_take_the_module_options_before_them():
    given = options.split_commands(["--answer", "4", "--line", "9600,7,odd,2", "jixin_reboot x", "--loopback",
                                    "--send-at", "5.5:55,aa", "jixin_watch x"], parser())
    described, runs = options.describe(given.args), given.runs
    assert described.loopback
    assert (described.machine, given.args.machine) == ("vexpress-a9", None), "what was given stays as it was"
    assert [(command, script.answer, script.settings, script.sends) for command, script in runs] == [
        ("jixin_reboot x", 4, LineSettings(9600, 7, "odd", 2), []), ("jixin_watch x", 0, None, [(5.5, b"\x55\xaa")])]


def test_module_behaviours_are_options_of_the_command_after_them():
    given = options.split_commands(["--heartbeat", "16:1", "--pieces", "8", "jixin_reboot x", "--stream", "--echo",
                                    "jixin_watch x", "--sentences", "1", "--answer", "4", "--answer-from", "3", "true"],
                                   parser())
    assert [(script.heartbeat, script.pieces, script.stream, script.echo, script.sentences, script.answer_from)
            for _, script in given.runs] == [((16, 1.0), 8, False, False, None, 1), (None, 0, True, True, None, 1),
                                             (None, 0, False, False, 1.0, 3)]
    assert [script.talks for _, script in given.runs] == [True, True, True]
    assert given.runs[2][1].arguments() == ["--answer", "4", "--answer-delay", "0.05", "--answer-frames", "1",
                                            "--answer-from", "3", "--sentences", "1.0"]


def test_a_wrong_value_is_said_as_what_is_wrong_with_it():
    cases = [(["--line", "115200,8,N,1", "true"], "--line takes BAUD,BITS,PARITY,STOP .* not 115200,8,N,1$"),
             (["--answer", "x", "true"], "--answer takes a number, not x$"),
             (["--send-at", "5:zz", "true"], "--send-at takes SECONDS:HEX,HEX,..., e.g. 5.5:55,aa; not 5:zz$"),
             (["true", "--answer"], "--answer needs a value"),
             (["--heartbeat", "16", "true"], "--heartbeat takes LENGTH:SECONDS, e.g. 16:1; not 16$"),
             (["--pieces", "0", "true"], "--pieces takes a number from 1, not 0$"),
             (["--line", "9600,7,odd,2,1", "true"], "--line takes BAUD,BITS,PARITY,STOP .* not 9600,7,odd,2,1$"),
             (["--heartbeat", "0:1", "true"], "--heartbeat takes LENGTH:SECONDS, e.g. 16:1; not 0:1$"),
             (["--heartbeat", "16:0", "true"], "--heartbeat takes LENGTH:SECONDS, e.g. 16:1; not 16:0$"),
             (["--answer-delay", "nan", "true"], "--answer-delay takes a number from -inf, not nan$"),
             (["--talk-from", "nan", "true"], "--talk-from takes a number from 0, not nan$"),
             (["true", "--console"], "--console needs a value"),
             (["--frobnicate", "true"], "unknown option --frobnicate"),
             # What only the board cases take is refused, not ignored.
             (["--driver", "foo", "true"], "--driver is an option of the board cases"),
             (["--power-cycle", "true", "true"], "--power-cycle is an option of the board cases")]
    for argv, said in cases:
        with pytest.raises(UsageError, match="^" + said):
            options.split_commands(argv, parser())


@pytest.mark.parametrize("text", ["0", "-1", "inf", "nan", "1e999", "soon"])
def test_a_time_the_tool_waits_is_a_finite_number_above_0(text):
    with pytest.raises(argparse.ArgumentTypeError, match=f"{text}$"):
        options.positive_seconds(text)
    assert options.positive_seconds("0.5") == 0.5


def test_help_lists_every_option_scripts_board_takes():
    said = subprocess.run([sys.executable, str(builds.SOURCE_DIR / "scripts" / "board"), "--help"],
                          capture_output=True, text=True, timeout=60).stdout
    for option in [option for option, _ in options.BOARD_OPTIONS] + list(options.MODULE_OPTIONS) + ["--serve"]:
        assert re.search(rf"\n  {option}\b", said)


def test_the_librarys_lines_reach_the_terminal_as_the_entry_points_say_them():
    # News on standard output, warnings on standard error, each as
    # "board: ..." on whichever streams are current.
    said = subprocess.run([sys.executable, "-c", "import logging\nfrom boardlab import present\n"
                           "present.say_on_terminal(); present.say_on_terminal()\n"
                           "logging.getLogger('boardlab.module').info('news')\n"
                           "logging.getLogger('boardlab.emulator').warning('a warning')"],
                          cwd=builds.SOURCE_DIR, capture_output=True, text=True, timeout=30)
    assert (said.stdout, said.stderr) == ("board: news\n", "board: a warning\n")


def test_steps_are_said_only_when_asked_with_how_each_ended():
    program = ("import sys\nfrom boardlab import present, steps\n"
               "present.say_on_terminal(steps=sys.argv[1] == 'steps')\n"
               "with steps.step('install'):\n    pass\n"
               "try:\n    with steps.step('upload'):\n        raise TimeoutError('no room')\n"
               "except TimeoutError:\n    pass\n")
    for asked in ("steps", "quiet"):
        said = subprocess.run([sys.executable, "-c", program, asked], cwd=builds.SOURCE_DIR,
                              capture_output=True, text=True, timeout=30).stdout
        expected = (r"board: install \.\.\.\nboard: install: done in 0\.0 s\nboard: upload \.\.\.\n"
                    r"board: upload: stopped after 0\.0 s \(TimeoutError: no room\)\n") if asked == "steps" else ""
        assert re.search(f"^{expected}$", said)


def test_a_real_board_that_stopped_is_power_cycled_before_it_is_reached_again(caplog):
    programs = [str(builds.SOURCE_DIR / "build" / "host" / "tools" / p) for p in PROGRAMS]
    with FakeBoard(tools=programs) as board, tempfile.TemporaryDirectory() as scratch:
        cycled = Path(scratch) / "cycled"
        described = BoardDescription(console=ConsoleAddress(board.console_path), loopback=True, port="/dev/null",
                                     allow_held_port=True, prompt_timeout=10, power_cycle=f"echo on >{cycled}",
                                     console_log=f"{scratch}/console.log")
        for after_loss in (False, True):
            caplog.clear()
            with caplog.at_level(logging.INFO, "boardlab"), \
                    bringup.open_board(described, None, "build", after_loss=after_loss) as reached:
                assert reached.run("echo up").out == "up\n"
            assert cycled.exists() == after_loss
            # Besides the lines that name the programs the board runs.
            said = [record.getMessage() for record in caplog.records if record.levelno >= logging.INFO
                    and not record.getMessage().startswith(tuple(PROGRAMS))]
            assert said == ([f"power cycling the board: echo on >{cycled}"] if after_loss else [])
        # The transcript goes on across the power cycle.
        sent = [row for row in Path(f"{scratch}/console.log").read_text().splitlines()
                if " > " in row and "sh -c 'echo up'" in row]
        assert len(sent) == 2, sent
    with pytest.raises(BoardError, match="^the power-cycle command 'echo off; exit 3' failed \\(exit status "
                                            "3\\): off$"):
        PowerCommand("echo off; exit 3").cycle()


def test_what_the_board_prints_reaches_the_terminal_with_its_controls_shown():
    # A window title, a clear screen and a carriage return over a line,
    # from a board's command, through scripts/board as a user runs it.
    programs = [str(builds.SOURCE_DIR / "build" / "host" / "tools" / p) for p in PROGRAMS]
    with FakeBoard(tools=programs) as board:
        said = subprocess.run([sys.executable, str(builds.SOURCE_DIR / "scripts" / "board"), "--console",
                               board.console_path, "--port", "/dev/null", "--loopback", "--allow-held-port",
                               "printf 'a\\033]0;owned\\007b\\033[2J\\rc\\td\\n'; printf 'e\\033[2J\\n' >&2"],
                              capture_output=True, text=True, timeout=120)
    assert said.returncode == 0, said.stdout + said.stderr
    assert "a\\x1b]0;owned\\x07b\\x1b[2J\\x0dc\td\n[stderr] e\\x1b[2J\n" in said.stdout, said.stdout
    assert "\x1b" not in said.stdout + said.stderr


NEEDS_MODULE_SIM = pytest.mark.skipif(not MODULE_SIM, reason="JIXIN_MODULE_SIM not set")


@NEEDS_MODULE_SIM
def test_missing_module_line_is_named():
    with pytest.raises(BoardError, match="no such device on the host: /dev/ttyJIXIN-none"):
        module.HostModule(MODULE_SIM, "/dev/ttyJIXIN-none")


@NEEDS_MODULE_SIM
def test_module_answers_on_a_device_and_stops_with_a_command_that_does_not_end():
    with contextlib.closing(Cable()) as line, FakeBoard() as board, attached(board) as shell:
        # The far end of a second cable stands for the board's port.
        on_line = module.HostModule(MODULE_SIM, line.host_path)
        tested = Board(shell, BoardFacts(name="fake", port="/dev/null"), on_line)
        running = tested.start("sleep 30", module.ModuleScript(answer=2))
        port = os.open(line.board_path, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(port, FRAME)
            assert running.module.wait_frame(5) is not None
            with pytest.raises(BoardError, match="did not finish within 1 s"):
                tested.finish(running, timeout=1)
        finally:
            os.close(port)
        assert running.module.process.poll() is not None, "the simulated module is still running"


@NEEDS_MODULE_SIM
def test_a_talking_module_with_echo_on_talks_and_echoes_on_its_line(request):
    # The script's behaviours as the simulated module takes them: heartbeats
    # from the start, in pieces at the line's rate, and the frame sent back.
    line = Cable()
    request.addfinalizer(line.close)
    on_line = module.HostModule(MODULE_SIM, line.host_path)
    running = on_line.start(module.ModuleScript(heartbeat=(16, 0.3), echo=True, pieces=8),
                            LineSettings(9600, 8, "none", 1))
    port = os.open(line.board_path, os.O_RDWR | os.O_NOCTTY)
    heard = b""
    try:
        tty.setraw(port)
        running.go(time.monotonic())
        heard = read_for(port, 0.7)
        os.write(port, FRAME)
        echoed = read_for(port, 0.5)
    finally:
        os.close(port)
        report = running.stop()
    assert heard.startswith(b"HB0,..........\r\nHB1,"), heard
    assert FRAME in echoed, echoed
    assert report.received == FRAME


def read_for(fd, seconds):
    """What arrives on `fd` within `seconds`."""
    got, end = b"", time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if select.select([fd], [], [], left)[0]:
            got += os.read(fd, 4096)
    return got


@NEEDS_MODULE_SIM
def test_frames_are_timed_by_the_modules_own_start(request):
    # A loaded host may lose the processor right after signalling the
    # module: its frames must not move by that delay.
    line = Cable()
    request.addfinalizer(line.close)
    on_line = module.HostModule(MODULE_SIM, line.host_path)
    running = on_line.start(module.ModuleScript(), LineSettings(115200, 8, "none", 1))
    signal_and_stall = running.process.send_signal
    running.process.send_signal = lambda sent: (signal_and_stall(sent), time.sleep(0.5))
    port = os.open(line.board_path, os.O_RDWR | os.O_NOCTTY)
    try:
        running.go(time.monotonic())
        sent_at = time.monotonic()
        os.write(port, FRAME)
        frame_at = running.wait_frame(5)
    finally:
        os.close(port)
        report = running.stop()
    assert frame_at is not None
    assert frame_at == pytest.approx(sent_at, abs=0.1)
    assert len(report.frame_times) == 1
    assert running.started + report.frame_times[0] == pytest.approx(sent_at, abs=0.1)
