"""A board's description: the file a lab keeps for a board gives the
same board as the command line, and what cannot be right is refused
before any board is touched."""

import argparse
import re
import shlex
from pathlib import Path

import pytest

from boardlab import description, options
from boardlab.description import BoardDescription, ConsoleAddress, Login
from boardlab.errors import UsageError
from boardlab.facts import LineStatusQuery

LAB_GUIDE = Path(__file__).resolve().parents[2] / "docs" / "lab.md"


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
    assert description.load(str(board_file)) == from_options
    assert described(["--board", str(board_file)]) == from_options


@pytest.mark.parametrize("text, said", [
    ('console = "/dev/ttyUSB0"\nport = "/dev/ttyS1"\nloopback = true\nprot = "x"\n', r"unknown key prot \(known: "),
    ('machine = "raspi0"\n[login]\npassword = "s3cret"\n', r"keeps no password: give login.password_file"),
    ('machine = "raspi0"\nprompt_timeout = "soon"\n', r"prompt_timeout = 'soon' is not what it takes"),
    ('console = "/dev/ttyUSB0"\nport = "/dev/ttyS1"\nloopback = true\n[expects]\nline_status = "maybe"\n',
     r"expects.line_status is one of answered, always-busy, unsupported"),
    ('machine = "raspi0"\n[ssh]\nconfig = "lab"\n', r"--ssh-option and --ssh-config are for a console reached over SSH"),
    ('machine = "raspi0"\n[expects]\ndriver = "serial"\n', r"--driver describe a real board's port"),
    ('machine = "raspi1"\n', r"no emulated machine raspi1: one of "),
    ('machine = "raspi0"\nlogin = "pi"\n', r"login is a table \(\[login\]\)"),
    ('machine = [raspi0\n', r"is not TOML"),
])
def test_a_file_that_cannot_be_right_is_refused_in_one_line(tmp_path, text, said):
    board_file = tmp_path / "board.toml"
    board_file.write_text(text)
    with pytest.raises(UsageError, match=said):
        description.load(str(board_file))


def test_a_board_file_is_the_whole_board(tmp_path):
    board_file = tmp_path / "board.toml"
    board_file.write_text('machine = "raspi0"\n')
    with pytest.raises(UsageError, match=r"--board FILE describes the whole board: give --loopback, --install"):
        described(["--board", str(board_file), "--loopback", "--install"])
    assert described(["--board", str(board_file)]) == BoardDescription(machine="raspi0")


def test_records_built_directly_are_checked_as_the_command_line_is():
    real = dict(console=ConsoleAddress("/dev/ttyUSB0", 57600), port="/dev/ttyS1")
    with pytest.raises(UsageError, match=r"--console needs --module-line, or --loopback"):
        BoardDescription(**real)
    with pytest.raises(UsageError, match=r"give --machine or --console$"):
        BoardDescription()
    board = BoardDescription(**real, module_line="/dev/ttyUSB1", login=Login("pi", "on-the-line"))
    assert board.login.credentials() == ("pi", "on-the-line")
    assert (board.reboots, BoardDescription(machine="raspi0").reboots) == (0, 1)


def test_the_suites_expectations_come_through():
    board = described(["--console", "/dev/ttyUSB0:9600", "--port", "/dev/ttyS1", "--loopback",
                       "--driver", "ftdi_sio", "--data-bits", "5,7,8", "--line-status", "always-busy"])
    assert board.console == ConsoleAddress("/dev/ttyUSB0", 9600)
    assert (board.expects.driver, board.expects.data_bits, board.expects.line_status) == \
        ("ftdi_sio", (5, 7, 8), LineStatusQuery.ALWAYS_BUSY)
    with pytest.raises(UsageError, match=r"--data-bits takes a list such as 7,8, not 7-8"):
        described(["--console", "/dev/ttyUSB0", "--port", "/dev/ttyS1", "--loopback", "--data-bits", "7-8"])
