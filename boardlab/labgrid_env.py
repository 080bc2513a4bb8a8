"""A board as a lab's labgrid environment file describes it, read into a
board description, so that the board cases run on it as on any other: the
target's serial resources are its console (the one its SerialDriver is
bound to, or the one named "console") and its module line (the one named
"module"), as labgrid's proxy manager reaches them; its ShellDriver says who logs
in, and the target's option `jixin_port` names the module's port on the
board; a power driver, if the target has one, cycles the board's power
(Power). A target that names a RemotePlace is reported as its place, which
stays the same from one acquire to the next. A lab that cannot give the
board now (a resource not there, a coordinator or place labgrid cannot
have) is LabUnavailable, in one line.
labgrid itself (Debian's python3-labgrid) reads the file: it is a lab's
tool, not one of ours, and is only needed here.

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

import os
import re
from typing import Any, Optional

from .description import BoardDescription, ConsoleAddress, Login, check
from .errors import BoardFileError, LabUnavailable

PORT_OPTION = "jixin_port"


def _labgrid(path: str) -> Any:
    try:
        import labgrid
    except ImportError:
        raise BoardFileError(f"{path}: reading a labgrid environment needs labgrid: apt-get install "
                             "python3-labgrid") from None
    return labgrid


# labgrid's words for a lab that cannot give the board now, and the
# line said for each (the rest of its message holds whole objects).
LAB_STATE = ((re.compile(r"[Cc]ould not connect to (the )?coordinator|[Cc]onnection (refused|failed)"),
              "labgrid cannot reach its coordinator (is --lg-coordinator or LG_COORDINATOR right, and the "
              "coordinator up?)"),
             (re.compile(r"place pattern (?P<place>\S+) matches nothing"), "the place {place} is not on the coordinator "
              "(labgrid-client places lists them)"),
             (re.compile(r"[Pp]lace (?P<place>\S+) (not found|does not exist)"), "the place {place} is not on the "
              "coordinator (labgrid-client places lists them)"),
             (re.compile(r"orphaned resource"),
              "a resource of the place is no longer exported (its exporter stopped?)"),
             (re.compile(r"[Pp]lace (?P<place>\S+) is not acquired"),
              "the place {place} is not held by this user here: labgrid-client -p {place} acquire"),
             (re.compile(r"not acquired|acquired by"),
              "the place is not held by this user here: labgrid-client -p PLACE acquire"))


def lab_state(error: Exception) -> Optional[str]:
    """What labgrid's `error` says of the lab, in one short line; None when
    it is about the file."""
    for pattern, meaning in LAB_STATE:
        found = pattern.search(str(error))
        if found:
            return meaning.format(**found.groupdict())
    return None


def _address(resource: Any, name: str) -> str:
    """A serial resource as the tool's address: a device, or a URL, its
    host and port as labgrid's proxy manager gives them (through the
    exporter's proxy where it requires one, or LG_PROXY)."""
    what = None
    if getattr(resource, "port", None) is None:
        what = "no device matched it" if not hasattr(resource, "host") else "its exporter has not said its port yet"
    elif not getattr(resource, "avail", True):
        # A place's resource whose exporter says its device is gone.
        what = "its exporter says it is not there"
    if what:
        raise LabUnavailable(f"the {name} resource ({type(resource).__name__}) is not available: {what}")
    if hasattr(resource, "host"):
        scheme = {"rfc2217": "rfc2217", "raw": "socket"}.get(resource.protocol)
        if scheme is None:
            raise ValueError(f"protocol {resource.protocol!r}: rfc2217 or raw")
        from labgrid.util.proxy import proxymanager
        try:
            host, port = proxymanager.get_host_and_port(resource)
        except Exception as error:   # labgrid's ExecutionError: its ssh forward failed
            raise LabUnavailable(f"the {name} resource's exporter ({resource.host}) cannot be reached through "
                                 f"the proxy {_proxy_of(resource)}: {_what_ssh_said(error)}") from None
        # As labgrid's own SerialDriver opens it: no wait for modem control.
        return f"{scheme}://{host}:{port}" + ("?ign_set_control" if scheme == "rfc2217" else "")
    return str(resource.port)


def _proxy_of(resource: Any) -> str:
    """The host labgrid's proxy manager forwards `resource` through: the
    one its exporter requires, else LG_PROXY's."""
    extra = getattr(resource, "extra", None) or {}
    return str(extra.get("proxy") if extra.get("proxy_required") else os.environ.get("LG_PROXY"))


def _what_ssh_said(error: Exception) -> str:
    """The last line ssh wrote, from labgrid's ExecutionError (whose text
    holds ssh's whole command line)."""
    said = [line.decode("utf-8", "replace").strip() if isinstance(line, bytes) else str(line).strip()
            for line in getattr(error, "stderr", None) or []]
    # labgrid 0.4.1 puts ssh's lines in the message itself, as b'...' reprs.
    said += [line.replace("\\r", "").replace("\\n", "").strip()
             for line in re.findall(r"b'((?:[^'\\]|\\.)*)'", str(error))]
    said = [line for line in said if line]
    return said[-1] if said else str(error).split(" with args ")[0]


def _console_of(target: Any, serial: dict) -> Any:
    """The console: the resource the target's SerialDriver is bound to,
    whatever its name, else the one named console."""
    for driver in target.drivers:
        if type(driver).__name__ == "SerialDriver":
            bound = getattr(driver, "port", None)
            if bound in serial.values():
                return bound
    return serial.get("console")


def board_name(role: str, place: Optional[str]) -> str:
    """The board's name in reports: its place's where a coordinator gives
    it (the same place whatever its target is called), else its target's;
    never its ports, which an exporter changes at every acquire."""
    return f"labgrid place {place}" if place else f"labgrid target {role}"


def _place_in_file(environment: Any, role: str) -> Optional[str]:
    """The name of the RemotePlace the file gives target `role`, as labgrid
    read it (templates filled in)."""
    try:
        resources = environment.config.get_targets()[role]["resources"]
        entries = resources.items() if isinstance(resources, dict) else \
            (entry for item in resources for entry in item.items())
        return next((str(args["name"]) for kind, args in entries if kind == "RemotePlace"), None)
    except Exception:    # a file too wrong to say: labgrid's own error says why
        return None


# The option that names the coordinator, as labgrid's pytest plugin sets
# it for --lg-coordinator: 0.4.1's crossbar, and current releases'.
COORDINATOR_OPTIONS = ("crossbar_url", "coordinator_address")


def load(path: str, role: str = "main", coordinator: Optional[str] = None) -> BoardDescription:
    """The board the target `role` of the environment at `path` is, its
    place asked of `coordinator` where given (else where labgrid's own
    variables say). One BoardFileError, naming the file and what it
    lacks, when it cannot be read as a board; LabUnavailable, with the
    board's name, when the lab cannot give it now."""
    labgrid = _labgrid(path)
    board = board_name(role, None)
    try:
        environment = labgrid.Environment(path)
        for option in COORDINATOR_OPTIONS if coordinator else ():
            environment.config.set_option(option, coordinator)
        # Read before labgrid makes the target, which takes the name out.
        board = board_name(role, _place_in_file(environment, role))
        target = environment.get_target(role)
    except Exception as error:    # labgrid's own errors: a file it cannot take, or a lab that cannot serve it
        said = lab_state(error)
        if said:
            raise LabUnavailable(f"{path}: {said}", board=board) from None
        raise BoardFileError(f"{path}: labgrid cannot read it: {error}") from None
    if target is None:
        raise BoardFileError(f"{path}: no target {role}")
    try:
        return _described(labgrid, path, role, target, environment, board)
    except LabUnavailable as error:
        error.board = board
        raise


def _described(labgrid: Any, path: str, role: str, target: Any, environment: Any, board: str) -> BoardDescription:
    """The board labgrid's `target` is, named `board`."""
    serial = {resource.name: resource for resource in target.resources
              if type(resource).__name__ in ("RawSerialPort", "NetworkSerialPort", "USBSerialPort")}
    console = _console_of(target, serial)
    module = next((resource for name, resource in serial.items() if name == "module" and resource is not console), None)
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
    powered = any(isinstance(driver, labgrid.protocol.PowerProtocol) for driver in target.drivers)
    try:
        described = BoardDescription(
            name=board,
            console=ConsoleAddress(_address(console, "console"), getattr(console, "speed", 115200)),
            module_line=_address(module, "module"), port=port,
            labgrid_power=(path, role) if powered else None,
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


class Power:
    """The board's power cycled by its target's own power driver
    (labgrid's ExternalPowerDriver, NetworkPowerDriver, ...), as labgrid
    drives it."""

    def __init__(self, path: str, role: str) -> None:
        self.path, self.role = path, role

    def __str__(self) -> str:
        return f"by the power driver of labgrid target {self.role} ({self.path})"

    def cycle(self) -> None:
        labgrid = _labgrid(self.path)
        environment = None
        try:
            environment = labgrid.Environment(self.path)
            target = environment.get_target(self.role)
            driver = target.get_driver("PowerProtocol")
            target.activate(driver)
            driver.cycle()
        except Exception as error:   # labgrid's own: a command that failed, a power switch not reached
            said = lab_state(error) or _what_ssh_said(error)
            raise LabUnavailable(f"labgrid could not cycle the power of target {self.role}: "
                                 f"{type(error).__name__}: {said}"[:300]) from None
        finally:
            if environment is not None:
                environment.cleanup()
