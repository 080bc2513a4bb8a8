"""A board as a lab's labgrid environment file describes it, read into a
board description, so that the board cases run on it as on any other: the
target's serial resources are its console (the one named "console") and
its module line (the one named "module"), its ShellDriver says who logs
in, and the target's option `jixin_port` names the module's port on the
board. labgrid itself (Debian's python3-labgrid) reads the file: it is a
lab's tool, not one of ours, and is only needed here.

  targets:
    main:
      options: {jixin_port: /dev/ttyS1}
      resources:
        - RawSerialPort: {name: console, port: /dev/ttyUSB0, speed: 115200}
        - NetworkSerialPort: {name: module, host: lab, port: 4002, protocol: rfc2217}
      drivers:
        - SerialDriver: {name: console, bindings: {port: console}}
        - ShellDriver: {prompt: '# ', login_prompt: 'login: ', username: root}
"""

from typing import Any, Optional

from .description import BoardDescription, ConsoleAddress, Login, check
from .errors import BoardFileError

PORT_OPTION = "jixin_port"


def _labgrid(path: str) -> Any:
    try:
        import labgrid
    except ImportError:
        raise BoardFileError(f"{path}: reading a labgrid environment needs labgrid: apt-get install "
                             "python3-labgrid") from None
    return labgrid


def _address(resource: Any) -> str:
    """A serial resource as the tool's address: a device, or a URL."""
    if hasattr(resource, "host"):
        scheme = {"rfc2217": "rfc2217", "raw": "socket"}.get(resource.protocol)
        if scheme is None:
            raise ValueError(f"protocol {resource.protocol!r}: rfc2217 or raw")
        # As labgrid's own SerialDriver opens it: no wait for modem control.
        return f"{scheme}://{resource.host}:{resource.port}" + ("?ign_set_control" if scheme == "rfc2217" else "")
    return str(resource.port)


def load(path: str, role: str = "main") -> BoardDescription:
    """The board the target `role` of the environment at `path` is. One
    BoardFileError, naming the file and what it lacks, when it cannot be
    read as a board."""
    labgrid = _labgrid(path)
    try:
        environment = labgrid.Environment(path)
        target = environment.get_target(role)
    except Exception as error:    # labgrid's own errors: a file it cannot take
        raise BoardFileError(f"{path}: labgrid cannot read it: {error}") from None
    if target is None:
        raise BoardFileError(f"{path}: no target {role}")
    serial = {resource.name: resource for resource in target.resources
              if type(resource).__name__ in ("RawSerialPort", "NetworkSerialPort", "USBSerialPort")}
    console, module = serial.get("console"), serial.get("module")
    for name, found, what in (("console", console, "the board's console"), ("module", module, "the module line")):
        if found is None:
            raise BoardFileError(f"{path}: target {role} has no serial resource named {name} ({what})")
    try:
        port = environment.config.get_target_option(role, PORT_OPTION)
    except KeyError:    # labgrid's word for an option not given
        port = None
    if not port:
        raise BoardFileError(f"{path}: target {role} gives no option {PORT_OPTION}, the module's port on the board")
    shell: Optional[Any] = next((driver for driver in target.drivers if type(driver).__name__ == "ShellDriver"), None)
    try:
        described = BoardDescription(
            # Named after the target, as labgrid names it: its exporter's
            # ports may change at every acquire.
            name=f"labgrid target {role}",
            console=ConsoleAddress(_address(console), getattr(console, "speed", 115200)),
            module_line=_address(module), port=port,
            login=Login(shell.username, shell.password or None) if shell else Login(),
            prompt_timeout=float(shell.login_timeout) if shell else BoardDescription().prompt_timeout)
    except ValueError as error:
        raise BoardFileError(f"{path}: {error}") from None
    try:
        return check(described)
    except BoardFileError:
        raise
    except Exception as error:
        raise BoardFileError(f"{path}: {error}") from None
