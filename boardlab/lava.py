"""An emulated machine for LAVA: its kernel, device tree and initramfs
under stable names, a device dictionary (rendered into the device file
lava-run takes, from lava-server's own templates, as the server renders
it) and a job that runs the test definition lava/jixin-module.yaml. The
simulated module runs on the worker, on the board's second serial port
(a Unix socket QEMU serves), started and stopped by the device's user
commands: the one step on the worker a job may take."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional

from . import builds, images
from .errors import BoardError
from .interpreter import DEBIAN_PYTHON
from .machines import Machine

DEFINITION = builds.SOURCE_DIR / "lava" / "jixin-module.yaml"
SCRIPT = builds.SOURCE_DIR / "scripts" / "lava"
TEMPLATES_PACKAGE = "lava-server"
TEMPLATES_DIR = Path("usr/share/lava-server/device-types")

# How the simulated module behaves, as the definition's MODULE names it:
# an answer to the frame and, restarted, its start-up line 8 s later (well
# after the watch's throw-away, as a modem's restart takes); nothing; a
# status line every second.
BEHAVIOURS: Dict[str, List[str]] = {
    "answers": ["--answer", "4", "--restart", "8:52,44,59,0d,0a"],
    "silent": [],
    "talks": ["--heartbeat", "16:1"],
}

# What qemu.jinja2 is told of each machine that exports: the architecture
# it picks QEMU by, the core and machine it names for ARM, the network
# card. QEMU's user network is restricted: nothing the board sends leaves.
CONTEXTS: Dict[str, Dict[str, Any]] = {
    "vexpress-a9": {"arch": "arm", "cpu": "cortex-a9", "machine": "vexpress-a9", "model": "model=lan9118"},
    "malta": {"arch": "mipsel", "no_kvm": True, "model": "model=pcnet"},
}
NETWORK = "user,restrict=on"

KERNEL = "kernel"
DTB = "dtb"
INITRAMFS = "initramfs.cpio.gz"
DEVICE_DICTIONARY = "device-dictionary.jinja2"
DEVICE = "device.yaml"
JOB = "job.yaml"
SOCKET = "module.sock"
MODULE_LOG = "module.log"
MODULE_PID = "module.pid"

SOCKET_PATH_MAX = 107     # a Unix socket's path, at most
STOP_GRACE = 0.5          # seconds a stopped module has before SIGKILL
CONNECT_WAIT = 10.0       # ... a started one to connect, or say why not


def exportable() -> List[str]:
    return sorted(CONTEXTS)


def _command(*arguments: str) -> str:
    """A user command as the device dictionary keeps it: LAVA splits it on
    spaces, and the template writes it into YAML as it stands."""
    for argument in arguments:
        if not argument or any(c.isspace() for c in argument) or ": " in argument or argument.startswith("#"):
            raise BoardError(f"{argument!r}: a LAVA user command takes no spaces in its arguments")
    return " ".join(arguments)


def user_commands(out: Path, module_sim: Path) -> Dict[str, Dict[str, str]]:
    """The device's commands: start the simulated module as it behaves
    (each ends the one before), and stop it at the job's end."""
    script = [DEBIAN_PYTHON, str(SCRIPT), "module"]
    stop = _command(*script, "stop", str(out))
    return {f"jixin-module-{behaviour}": {"do": _command(*script, "start", "--sim", str(module_sim), str(out),
                                                         behaviour), "undo": stop}
            for behaviour in BEHAVIOURS}


def job_context(machine: Machine, socket: Path) -> Dict[str, Any]:
    """What qemu.jinja2 makes the command line from: the machine's own
    options, with the console on LAVA's stdio and the module's port on
    the socket. Any -serial displaces LAVA's console, so it comes first."""
    told = CONTEXTS[machine.name]
    named = {"-m"} | ({"-M"} if "machine" in told else set()) | ({"-cpu"} if "cpu" in told else set())
    options = machine.qemu[1:]
    memory = 256
    extra: List[str] = []
    for option, value in zip(options[::2], options[1::2]):
        if option == "-m":
            memory = int(value)
        if option not in named:
            extra.append(f"{option} {value}")
    wiring = []
    for option, value in zip(machine.wiring[::2], machine.wiring[1::2]):
        wiring.append("-serial stdio" if (option, value) == ("-serial", "chardev:console") else f"{option} {value}")
    if wiring[0] != "-serial stdio":
        raise BoardError(f"{machine.name}: its console is not its first serial port")
    return {**told, "memory": memory, "netdevice": NETWORK,
            "extra_options": [wiring[0], f"-chardev socket,id=module,path={socket},server=on,wait=off",
                              *wiring[1:], *extra, "-no-reboot"]}


def device_dictionary(commands: Dict[str, Dict[str, str]]) -> str:
    """The device dictionary a lab's server imports: a qemu device with
    the module's commands."""
    return ("{% extends 'qemu.jinja2' %}\n"
            f"{{% set user_commands = {commands!r} %}}\n")


def templates(build_dir: Path) -> Path:
    """lava-server's device-type templates, from its package (not
    installed: it brings a web server and a database)."""
    return images.unpacked(Path(build_dir) / "board", TEMPLATES_PACKAGE) / TEMPLATES_DIR


def render_device(dictionary: str, job: Dict[str, Any], template_dir: Path) -> str:
    """The device file lava-run takes, rendered as the server renders it
    for a job: the dictionary with the job's context."""
    import jinja2
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(str(template_dir)), autoescape=False,
                                     trim_blocks=True)
    return environment.from_string(dictionary).render(**job.get("context", {}))


def definition() -> Dict[str, Any]:
    import yaml
    loaded: Dict[str, Any] = yaml.safe_load(DEFINITION.read_text())
    return loaded


def kernel_arguments(machine: Machine) -> str:
    """Its kernel's command line. LAVA waits for the kernel's "Linux
    version": unlike the tool's boots, it is not told to be quiet."""
    return f"console={machine.console},115200 panic=-1" + (" console_login=getty" if machine.login else "")


def job(machine: Machine, out: Path, module: str, expect: str) -> Dict[str, Any]:
    """A job for the machine exported into `out`: boot it, start the
    simulated module as `module` behaves, and run the definition inline,
    its parameters this board's and MODULE `expect`."""
    inline = definition()
    # Where the image keeps its first build, when that is not on the PATH.
    folder = machine.facts().programs[machine.builds[0]].directory
    inline["params"].update(PORT=machine.port, MODULE=expect, PROGRAMS="" if machine.programs_on_path else folder)
    deployed: Dict[str, Dict[str, Any]] = {
        "kernel": {"url": (out / KERNEL).as_uri(),
                   "image_arg": f'-kernel {{kernel}} -append "{kernel_arguments(machine)}"'}}
    if machine.dtb:
        deployed["dtb"] = {"url": (out / DTB).as_uri(), "image_arg": "-dtb {dtb}"}
    # LAVA's test shell goes into the initramfs; the board's own has what
    # the shell needs.
    deployed["ramdisk"] = {"url": (out / INITRAMFS).as_uri(), "image_arg": "-initrd {ramdisk}",
                           "format": "cpio.newc", "compression": "gz", "overlays": {"lava": True}}
    boot: Dict[str, Any] = {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 3},
                            "prompts": ["/root # " if machine.login else "/ # "]}
    if machine.login:
        boot["auto_login"] = {"login_prompt": "login:", "username": "root"}
    return {
        "device_type": "qemu",
        "job_name": f"jixin-module on {machine.name}, the module {module}",
        "timeouts": {"job": {"minutes": 15}, "action": {"minutes": 5}, "connection": {"minutes": 2}},
        "priority": "medium",
        "visibility": "public",
        "context": job_context(machine, out / SOCKET),
        "actions": [
            {"deploy": {"to": "tmpfs", "timeout": {"minutes": 2}, "images": deployed}},
            {"boot": boot},
            {"command": {"name": f"jixin-module-{module}"}},
            {"test": {"timeout": {"minutes": 6},
                      "definitions": [{"from": "inline", "name": "jixin-module", "path": "inline/jixin-module.yaml",
                                       "repository": inline}]}},
        ],
    }


def export(machine: Machine, out: Path, build_dir: Path, module: str = "answers",
           expect: Optional[str] = None) -> Dict[str, Path]:
    """Writes the machine's files into `out`; returns them by name."""
    import yaml
    if machine.name not in CONTEXTS:
        raise BoardError(f"{machine.name} does not export for LAVA: {', '.join(exportable())} do")
    if module not in BEHAVIOURS:
        raise BoardError(f"the simulated module answers, stays silent or talks, not {module}")
    out = Path(out).resolve()
    if len(str(out / SOCKET)) > SOCKET_PATH_MAX:
        raise BoardError(f"{out}: too long a path for the module's socket ({SOCKET_PATH_MAX} characters)")
    out.mkdir(parents=True, exist_ok=True)
    build_dir = Path(build_dir).resolve()
    images.build_machine_programs([machine])
    prepared = images.prepare(build_dir, machine)
    shutil.copyfile(prepared.kernel, out / KERNEL)
    (out / DTB).unlink(missing_ok=True)
    if prepared.dtb:
        shutil.copyfile(prepared.dtb, out / DTB)
    shutil.copyfile(prepared.initrd, out / INITRAMFS)
    the_job = job(machine, out, module, expect or module)
    dictionary = device_dictionary(user_commands(out, Path(builds.host_module_sim(build_dir))))
    files = {DEVICE_DICTIONARY: dictionary, JOB: yaml.safe_dump(the_job, sort_keys=False, width=120),
             DEVICE: render_device(dictionary, the_job, templates(build_dir))}
    for name, text in files.items():
        (out / name).write_text(text)
    return {name: out / name for name in (KERNEL, DTB, INITRAMFS, *files) if (out / name).exists()}


def start_module(module_sim: Path, out: Path, behaviour: str) -> None:
    """Starts the simulated module on the board's second port, in a session
    of its own, so that it outlives the command that started it; the one
    before it ends first. Returns once it is connected."""
    stop_module(out)
    if behaviour not in BEHAVIOURS:
        raise BoardError(f"the simulated module answers, stays silent or talks, not {behaviour}")
    with open(out / MODULE_LOG, "ab") as log:
        process = subprocess.Popen([str(module_sim), "--socket", str(out / SOCKET), *BEHAVIOURS[behaviour]],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    (out / MODULE_PID).write_text(f"{process.pid}\n")
    deadline = time.monotonic() + CONNECT_WAIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            (out / MODULE_PID).unlink()
            raise BoardError(f"the simulated module ended: {(out / MODULE_LOG).read_text().strip().splitlines()[-1:]}")
        if b"module: started" in (out / MODULE_LOG).read_bytes():
            return
        time.sleep(0.02)
    raise BoardError("the simulated module did not start within "
                     f"{CONNECT_WAIT:g} s: {out / MODULE_LOG}")


def stop_module(out: Path) -> None:
    """Ends the module `start_module` started there, if it still runs."""
    pid_file = out / MODULE_PID
    try:
        pid = int(pid_file.read_text())
        # Only the module it started, not whatever has its number now.
        ours = str(out / SOCKET).encode() in Path(f"/proc/{pid}/cmdline").read_bytes()
    except (OSError, ValueError):
        ours = False
    if not ours:
        pid_file.unlink(missing_ok=True)
        return
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_GRACE
        while time.monotonic() < deadline and running(pid):
            time.sleep(0.01)
        if running(pid):
            os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    pid_file.unlink(missing_ok=True)


def running(pid: int) -> bool:
    """Whether `pid` still runs (and is not a zombie waiting for us)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False



class Results(NamedTuple):
    job: str                        # LAVA's verdict on the job: pass, fail
    cases: List[Dict[str, str]]     # each test case: definition, case, result


def results(log_text: str) -> Results:
    """What LAVA recorded of a job, from its log's results: the job's own
    and each test case a definition reported (not LAVA's own steps)."""
    import yaml
    job = "missing"
    cases: List[Dict[str, str]] = []
    for line in log_text.splitlines():
        if '"lvl": "results"' not in line:
            continue
        message = yaml.safe_load(line)["msg"]
        if message.get("definition") != "lava":
            cases.append({key: str(message[key]) for key in ("definition", "case", "result")})
        elif message.get("case") == "job":
            job = str(message["result"])
    return Results(job, cases)


def passed(found: Results) -> bool:
    """A job that passed a case and failed none."""
    verdicts = {case["result"] for case in found.cases}
    return found.job == "pass" and "pass" in verdicts and verdicts <= {"pass", "skip"}
