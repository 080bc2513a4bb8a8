"""The Python that runs the board tool: network lines need pyserial and the
board cases pytest, which come from Debian (python3-serial, python3-pytest)
and so are seen only by Debian's own interpreter. Another python3 first on
the PATH (pyenv, a virtual environment) hands over to Debian's."""

import importlib.util
import os
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"


def has_modules(python: str, *modules: str) -> bool:
    return subprocess.run([python, "-c", f"import {', '.join(modules)}"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def use_one_with(*modules: str) -> None:
    """Runs this script again under Debian's Python when this one lacks one
    of `modules` and that one has them all; otherwise goes on (a network
    line then says in one line what is missing)."""
    if all(importlib.util.find_spec(module) is not None for module in modules):
        return
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(DEBIAN_PYTHON) != os.path.realpath(sys.executable) \
            and has_modules(DEBIAN_PYTHON, *modules):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])
