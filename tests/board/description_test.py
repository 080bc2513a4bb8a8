"""A board's description: the file a lab keeps for a board gives the
same board as the command line, and what cannot be right is refused
before any board is touched."""

import argparse
import re
import shlex
import subprocess
import sys
from dataclasses import replace
from pathlib import Path
from unittest import mock

import pytest

from boardlab import description, options, ssh
from boardlab.description import BoardDescription, ConsoleAddress, Login
from boardlab.errors import BoardFileError, UsageError
from boardlab.facts import LineStatusQuery

LAB_GUIDE = Path(__file__).resolve().parents[2] / "docs" / "lab.md"
BOARD_TEST = Path(__file__).with_name("board_test.py")
SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "board"


def described(argv, suite=True):
    parser = argparse.ArgumentParser()
    options.add_options(parser, suite)
    return options.describe(parser.parse_args(argv))


def test_the_guides_file_is_the_board_of_its_command_line(tmp_path):
    guide = LAB_GUIDE.read_text()
    board_file = tmp_path / "board1.toml"
    board_file.write_text(re.search(r"```toml\n(.*?)```", guide, re.S).group(1))
    command = re.search(r"```sh\n(tests/board/board_test\.py --console rfc2217://lab.*?)```", guide, re.S).group(1)
    from_options = described(shlex.split(command.replace("\\\n", ""))[1:])
    # Its log beside the file, wherever the job runs.
    from_options = replace(from_options, console_log=str(tmp_path / from_options.console_log))
    assert description.load(str(board_file)) == from_options
    assert described(["--board", str(board_file)]) == from_options


REAL = 'console = "/dev/ttyUSB0"\nport = "/dev/ttyS1"\nloopback = true\n'


@pytest.mark.parametrize("text, said", [
    (REAL + 'prot = "x"\n', "unknown key prot (known: machine, console, port, module_line, loopback, power_cycle, "
                           "prompt_timeout, allow_held_port, console_log, [login], [ssh], [install], [expects])"),
    ('machine = "raspi0"\n[login]\npassword = "s3cret"\n', "a board's description keeps no password: give "
                                                           "login.password_file, or JIXIN_BOARD_PASSWORD in the "
                                                           "environment"),
    ('machine = "raspi0"\nprompt_timeout = "60"\n', 'prompt_timeout = "60" is not what it takes: a number of seconds'),
    ('machine = "raspi0"\nprompt_timeout = true\n', "prompt_timeout = true is not what it takes: a number of seconds"),
    ('machine = "raspi0"\n[install]\nalways = "yes"\n', 'always = "yes" is not what it takes: true or false'),
    (REAL + '[expects]\ndata_bits = 8\n', "data_bits = 8 is not what it takes: a list, such as [7, 8]"),
    ('console = 5\n', 'console = 5 is not what it takes: a text in quotes, such as "..."'),
    (REAL + '[expects]\nline_status = "maybe"\n', "expects.line_status is one of answered, always-busy, unsupported"),
    ('machine = "raspi0"\n[ssh]\nconfig = "lab"\n',
     "ssh.options and ssh.config are for a console reached over SSH (console ssh://...)"),
    ('machine = "raspi0"\n[expects]\ndriver = "serial"\n',
     "expects.driver describe a real board's port: an emulated machine's are known"),
    ('machine = "raspi1"\n', "no emulated machine raspi1: one of "),
    ('machine = "raspi0"\nlogin = "pi"\n', "login is a table ([login])"),
    # What the board needs and the file lacks: the file's keys, not options.
    ('port = "/dev/ttyS1"\n', "give machine or console"),
    ('console = "/dev/ttyUSB0"\nloopback = true\n', "console needs port, the module's port on the board"),
    ('console = "/dev/ttyUSB0"\nport = "/dev/ttyS1"\n',
     "console needs module_line, or loopback when a wire joins the port's TX to its RX"),
    ('machine = [raspi0\n', "is not TOML"),
    ('console = "/dev/ttyUSB0"\nport = "/dev/ttyS1"\nmodule_line = "/dev/ttyUSB1"\nloopback = true\n',
     "loopback takes no module_line: the wire is the module"),
    ('machine = "raspi0"\nport = "/dev/ttyS1"\n', "module_line and port belong to a real board: give console too"),
    ('machine = "raspi0"\nmodule_line = "/dev/ttyUSB1"\n',
     "module_line and port belong to a real board: give console too"),
    ('machine = "raspi0"\npower_cycle = "pdu 3 cycle"\n', "power_cycle belongs to a real board"),
])
def test_a_file_that_cannot_be_right_is_refused_in_one_line(tmp_path, text, said):
    board_file = tmp_path / "board.toml"
    board_file.write_text(text)
    with pytest.raises(BoardFileError) as refused:
        description.load(str(board_file))
    assert said in str(refused.value)
    assert str(refused.value).startswith(str(board_file))
    assert "--" not in str(refused.value).replace(str(board_file), "")


def test_a_files_mistake_is_one_line_from_the_entry_points(tmp_path):
    board_file = tmp_path / "board.toml"
    board_file.write_text('machine = "raspi0"\nprompt_timeout = "60"\n')
    said = f'{board_file}: prompt_timeout = "60" is not what it takes: a number of seconds\n'
    for program, prefix in ((BOARD_TEST, "board_test.py: error: "), (SCRIPT, "board: ")):
        result = subprocess.run([sys.executable, str(program), "--board", str(board_file), *(
            ["jixin_watch"] if program == SCRIPT else [])], capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (2, prefix + said), program


def test_relative_paths_in_a_file_are_from_its_folder(tmp_path, monkeypatch):
    lab = tmp_path / "lab"
    lab.mkdir()
    (lab / "board.password").write_text("s3cret\n")
    (lab / "ssh_config").write_text("")
    (lab / "board.toml").write_text('console = "ssh://root@board1"\nport = "/dev/ttyS1"\nloopback = true\n'
                                    'console_log = "logs/board1.log"\n[login]\npassword_file = "board.password"\n'
                                    '[ssh]\nconfig = "ssh_config"\n')
    monkeypatch.chdir(tmp_path)
    board = description.load("lab/board.toml")
    assert (board.console_log, board.login.password_file, board.console_options.config) == \
        (str(lab / "logs" / "board1.log"), str(lab / "board.password"), str(lab / "ssh_config"))
    assert board.login.credentials() == ("root", "s3cret")


def test_a_board_file_is_the_whole_board_but_for_what_differs_per_job(tmp_path):
    board_file = tmp_path / "board.toml"
    board_file.write_text('machine = "raspi0"\nconsole_log = "shared.log"\n')
    with pytest.raises(UsageError, match=r"--board FILE describes the whole board: give --loopback, --install"):
        described(["--board", str(board_file), "--loopback", "--install"])
    assert described(["--board", str(board_file)]) == BoardDescription(machine="raspi0",
                                                                      console_log=str(tmp_path / "shared.log"))
    # Each job its own log, beside the shared file.
    assert described(["--board", str(board_file), "--console-log", "job7.log", "--steps"]) == \
        BoardDescription(machine="raspi0", console_log="job7.log")


def test_records_built_directly_are_checked_as_the_command_line_is():
    real = dict(console=ConsoleAddress("/dev/ttyUSB0", 57600), port="/dev/ttyS1")
    with pytest.raises(UsageError, match=r"--console needs --module-line, or --loopback"):
        description.check(BoardDescription(**real))
    with pytest.raises(UsageError, match=r"give --machine or --console$"):
        description.check(BoardDescription())
    board = BoardDescription(**real, module_line="/dev/ttyUSB1", login=Login("pi", "on-the-line"))
    assert board.login.credentials() == ("pi", "on-the-line")
    assert (board.reboots, BoardDescription(machine="raspi0").reboots) == (0, 1)


@pytest.mark.parametrize("given, file_text, expected", [
    # A password given with the user is the one meant; a file's first line
    # is its password (an editor's newline, a comment after it, are not).
    (Login("pi", "on-the-line", "FILE"), "from-the-file\n", "on-the-line"),
    (Login("pi", None, "FILE"), "first\nsecond\n", "first"),
    (Login("pi", None, "FILE"), "", None),
    (Login("pi"), None, "from-the-environment"),
])
def test_a_password_comes_from_the_first_source_that_has_one(tmp_path, monkeypatch, given, file_text, expected):
    monkeypatch.setenv(ssh.BOARD_PASSWORD_VARIABLE, "from-the-environment")
    if file_text is not None:
        (tmp_path / "password").write_text(file_text)
        given = replace(given, password_file=str(tmp_path / "password"))
    if file_text == "":
        monkeypatch.delenv(ssh.BOARD_PASSWORD_VARIABLE)
    assert given.credentials() == ("pi", expected)


def test_a_board_that_can_be_brought_up_again_is_once():
    real = dict(console=ConsoleAddress("/dev/ttyUSB0"), port="/dev/ttyS1", loopback=True)
    assert [BoardDescription(**real).reboots, BoardDescription(**real, power_cycle="pdu 3 cycle").reboots,
            BoardDescription(machine="raspi0").reboots] == [0, 1, 1]


def test_the_suites_expectations_come_through():
    board = described(["--console", "/dev/ttyUSB0:9600", "--port", "/dev/ttyS1", "--loopback",
                       "--driver", "ftdi_sio", "--data-bits", "5,7,8", "--line-status", "always-busy"])
    assert board.console == ConsoleAddress("/dev/ttyUSB0", 9600)
    assert (board.expects.driver, board.expects.data_bits, board.expects.line_status) == \
        ("ftdi_sio", (5, 7, 8), LineStatusQuery.ALWAYS_BUSY)
    with pytest.raises(UsageError, match=r"--data-bits takes a list such as 7,8, not 7-8"):
        described(["--console", "/dev/ttyUSB0", "--port", "/dev/ttyS1", "--loopback", "--data-bits", "7-8"])


def test_a_description_is_checked_once_and_does_nothing_itself(tmp_path):
    # ssh -G reads the user's configuration: once for a board a job
    # describes, never for a record built or copied.
    board_file = tmp_path / "board.toml"
    board_file.write_text('console = "ssh://root@board1"\nport = "/dev/ttyS1"\nloopback = true\n')
    asked = []
    with mock.patch.object(ssh, "settings", side_effect=lambda *args: asked.append(args)):
        board = described(["--board", str(board_file), "--console-log", "job7.log"])
        replace(board, console_log="job8.log")
        BoardDescription(console=ConsoleAddress("ssh://root@board1"), login=Login(password_file="/nowhere"))
    assert len(asked) == 1, asked


def test_a_transports_own_options_come_the_same_from_its_table_and_its_options(tmp_path):
    # SSH's, the one transport with options of its own: its [ssh] table in
    # a file, or --ssh-option and --ssh-config, give the same board.
    (tmp_path / "lab_ssh_config").write_text("")
    board_file = tmp_path / "board.toml"
    board_file.write_text('console = "ssh://root@board1"\nport = "/dev/ttyS1"\nloopback = true\n'
                          '[ssh]\noptions = ["BatchMode=yes", "ConnectTimeout=3"]\nconfig = "lab_ssh_config"\n')
    from_file = described(["--board", str(board_file)])
    from_options = described(["--console", "ssh://root@board1", "--port", "/dev/ttyS1", "--loopback",
                              "--ssh-option", "BatchMode=yes", "--ssh-option", "ConnectTimeout=3",
                              "--ssh-config", str(tmp_path / "lab_ssh_config")])
    assert from_file == from_options
    assert from_file.console_options == ssh.SshOptions(("BatchMode=yes", "ConnectTimeout=3"),
                                                       str(tmp_path / "lab_ssh_config"))
    with pytest.raises(UsageError, match=r"^--ssh-option and --ssh-config are for a console reached over SSH"):
        described(["--machine", "raspi0", "--ssh-config", "x"])
