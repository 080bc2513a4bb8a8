"""The Python that runs the board tool: network lines need pyserial, which
comes from Debian (python3-serial) and so is seen only by Debian's own
interpreter. Another python3 first on the PATH (pyenv, a virtual
environment) hands over to Debian's."""

import importlib.util
import os
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"


def has_pyserial(python):
    return subprocess.run([python, "-c", "import serial"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def use_one_with_pyserial():
    """Runs this script again under Debian's Python when this one has no
    pyserial and that one has; otherwise goes on (a network line then says
    in one line what is missing)."""
    if importlib.util.find_spec("serial") is not None:
        return
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(DEBIAN_PYTHON) != os.path.realpath(sys.executable) \
            and has_pyserial(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])
