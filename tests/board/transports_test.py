"""Transports by scheme: a transport is one entry in address.py's
registry, and everything that takes an address (parsing, opening, the
command line's checks) follows the registry."""

import argparse
import re

import pytest

from boardlab import address, options
from boardlab.errors import BoardError, UsageError
from boardlab.line import Access, LineSettings, Transport


@pytest.fixture
def telnet(monkeypatch):
    """A transport added as a lab would add one: its record, registered."""
    opened = []

    def open_telnet(url, settings, role, access):
        opened.append((url, settings, role, access))
        return "a telnet line"

    transport = Transport("telnet", "telnet", "telnet://HOST:PORT", "a network line", ("console",), open_telnet)
    monkeypatch.setitem(address.TRANSPORTS, "telnet", transport)
    return opened


def test_a_registered_transport_opens_its_addresses(telnet):
    assert address.parse_console("telnet://lab:23") == ("telnet://lab:23", 115200)
    access = Access(password="secret")
    assert address.open_line("telnet://lab:23", LineSettings(9600), role="console", access=access) == "a telnet line"
    assert telnet == [("telnet://lab:23", LineSettings(9600), "console", access)]


def test_a_transport_serves_only_its_roles(telnet):
    with pytest.raises(BoardError, match=r"telnet://lab:23 is a network line: it cannot be the module line"):
        address.open_line("telnet://lab:23", role="module line")
    with pytest.raises(BoardError, match=r"ssh://pi@board is a board over SSH: it cannot be the module line"):
        address.open_line("ssh://pi@board", role="module line")
    assert telnet == []


def test_an_unknown_scheme_is_told_every_form(telnet):
    with pytest.raises(BoardError) as refused:
        address.parse_console("rfc2217:/lab:4001")
    said = str(refused.value)
    for transport in address.TRANSPORTS.values():
        assert transport.form in said
    assert "a board over SSH is ssh://[USER@]HOST[:PORT]" in said


@pytest.mark.parametrize("text, line", [
    ("/dev/ttyUSB0", ("/dev/ttyUSB0", 115200)),
    ("/dev/ttyUSB0:9600", ("/dev/ttyUSB0", 9600)),
    ("rfc2217://lab:4001", ("rfc2217://lab:4001", 115200)),
    # A device whose name is a scheme's, or holds colons, is a device.
    ("ssh", ("ssh", 115200)),
    ("rfc2217", ("rfc2217", 115200)),
    ("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
     "the baud rate after the colon must be a number"),
    ("/dev/ttyUSB0:fast", "/dev/ttyUSB0:fast: the baud rate after the colon must be a number"),
    ("rfc2217:/lab:4001", "rfc2217:/lab:4001 is neither a device nor a URL"),
    ("telnet://lab:23", "telnet://lab:23: a network line is "),
])
def test_a_console_is_a_device_and_its_baud_or_a_url(text, line):
    if isinstance(line, tuple):
        assert address.parse_console(text) == line
        assert address.is_url(text) == ("://" in text)
    else:
        with pytest.raises(BoardError, match=re.escape(line)):
            address.parse_console(text)


def test_a_transports_own_options_need_its_console(telnet):
    parser = argparse.ArgumentParser()
    options.add_options(parser)
    given = parser.parse_args(["--console", "telnet://lab:23", "--port", "/dev/ttyS1", "--loopback",
                               "--ssh-option", "IdentityFile=k"])
    with pytest.raises(UsageError, match=r"--ssh-option and --ssh-config are for a console reached over SSH"):
        options.describe(given)
    given.ssh_option = []
    assert options.describe(given).console.address == "telnet://lab:23"
