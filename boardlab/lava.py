"""An emulated machine for LAVA, in a folder a worker runs wherever the
folder is: its kernel, device tree and initramfs under stable names, the
simulated module with the script that starts and stops it, a device
dictionary (rendered into the device file lava-run takes, from
lava-server's own templates, as the server renders it) and a job that runs
the test definition lava/jixin-module.yaml. The dictionary holds the
board: its machine, its module's port (a Unix socket QEMU serves in the
folder) and the user commands that start and stop the module there, the
one step on the worker a job may take; the job holds what it tests, and
the tag that sends it to its own device."""

import re
import shlex
import shutil
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional

from . import builds, images
from .errors import BoardError
from .machines import Machine

DEFINITION = builds.SOURCE_DIR / "lava" / "jixin-module.yaml"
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
MODULE_SIM = "jixin_module_sim"
MODULE_SCRIPT = "module"
SOCKET = "module.sock"
MODULE_LOG = "module.log"
MODULE_PID = "module.pid"

SOCKET_PATH_MAX = 107     # a Unix socket's path, at most
STOP_GRACE = 0.5          # seconds a stopped module has before SIGKILL
CONNECT_WAIT = 10.0       # ... a started one to connect, or say why not
# The test shell's time: a silent module's watch takes 3 minutes and the
# rest of the definition 20 s; lava-server's device types give 3 minutes.
TEST_SHELL_MINUTES = 6


def exportable() -> List[str]:
    return sorted(CONTEXTS)


def _command(*arguments: str) -> str:
    """A user command as the device dictionary keeps it: LAVA splits it on
    spaces, and the template writes it into YAML as it stands."""
    for argument in arguments:
        if not argument or any(c.isspace() for c in argument) or ": " in argument or argument.startswith("#"):
            raise BoardError(f"{argument!r}: a LAVA user command takes no spaces in its arguments")
    return " ".join(arguments)


def user_commands(folder: str) -> Dict[str, Dict[str, str]]:
    """The device's commands: start the simulated module as it behaves
    (each ends the one before), and stop it at the job's end."""
    script = f"{folder}/{MODULE_SCRIPT}"
    return {f"jixin-module-{behaviour}": {"do": _command(script, "start", behaviour),
                                          "undo": _command(script, "stop")}
            for behaviour in BEHAVIOURS}


def module_script() -> str:
    """The folder's `module`: start HOW and stop, for the user commands.
    A shell script, so that a worker needs nothing of the project's but
    the folder."""
    behaviours = "".join(f"  {how}) set -- {shlex.join(options)} ;;\n" for how, options in BEHAVIOURS.items())
    grace_polls = int(STOP_GRACE / 0.02)
    connect_polls = int(CONNECT_WAIT / 0.02)
    return f"""#!/bin/sh
# The simulated module of this folder's board, on the board's second port
# (QEMU's socket {SOCKET} here): the device's user commands.
#   module start HOW   ends the one before, starts one that HOW behaves
#                      ({', '.join(BEHAVIOURS)}) and returns once it is on
#                      the port; fails, and the job with it, when it is not
#   module stop        ends the one started here
here=$(cd "$(dirname "$0")" && pwd)
stop() {{
  [ -f "$here/{MODULE_PID}" ] || return 0
  pid=$(cat "$here/{MODULE_PID}")
  # Only the module started here, not whatever has its number now.
  if tr '\000' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$here/{SOCKET}"; then
    kill -TERM "$pid" 2>/dev/null
    n=0
    while [ $n -lt {grace_polls} ] && [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do
      sleep 0.02; n=$((n + 1))
    done
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$here/{MODULE_PID}"
}}
case "$1" in
stop) stop; exit 0 ;;
start) ;;
*) echo "usage: module start HOW | module stop" >&2; exit 2 ;;
esac
how=$2
case "$how" in
{behaviours}  *) echo "module: the simulated module answers, stays silent or talks, not $how" >&2; exit 2 ;;
esac
stop
# A log of this start's own, so that an earlier start's line says nothing.
: >"$here/{MODULE_LOG}"
setsid "$here/{MODULE_SIM}" --socket "$here/{SOCKET}" "$@" </dev/null >>"$here/{MODULE_LOG}" 2>&1 &
pid=$!
echo "$pid" >"$here/{MODULE_PID}"
n=0
while [ $n -lt {connect_polls} ]; do
  if grep -q "module: started" "$here/{MODULE_LOG}"; then exit 0; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$here/{MODULE_PID}"
    echo "module: the simulated module ended: $(tail -n 1 "$here/{MODULE_LOG}")" >&2
    exit 1
  fi
  sleep 0.02; n=$((n + 1))
done
echo "module: the simulated module did not reach the board's port within {CONNECT_WAIT:g} s: $here/{MODULE_LOG}" >&2
exit 1
"""


def device_context(machine: Machine, folder: str) -> Dict[str, Any]:
    """What qemu.jinja2 makes the command line from: the machine's own
    options, with the console on LAVA's stdio and the module's port on
    the folder's socket. Any -serial displaces LAVA's console, so it
    comes first."""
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
            "extra_options": [wiring[0], f"-chardev socket,id=module,path={folder}/{SOCKET},server=on,wait=off",
                              *wiring[1:], *extra, "-no-reboot"]}


def device_dictionary(machine: Machine, folder: str) -> str:
    """The device dictionary a lab's server keeps for the board: a qemu
    device, its machine and its module's port, and the module's commands.
    Set here, not in a job, so that whatever job the device runs gets the
    board and the module that belong together."""
    sets = {**device_context(machine, folder), "user_commands": user_commands(folder)}
    return "{% extends 'qemu.jinja2' %}\n" + "".join(f"{{% set {name} = {value!r} %}}\n"
                                                    for name, value in sets.items())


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


def inline_definition(params: Dict[str, str]) -> Dict[str, Any]:
    """The definition as a job carries it inline: a server takes only its
    metadata, install, run and parse, so the parameters are the first
    step's assignments."""
    inline = definition()
    values = {**inline.pop("params"), **params}
    assignments = " ".join(f"{name}={shlex.quote(str(value))}" for name, value in values.items())
    inline["run"]["steps"] = [assignments, *inline["run"]["steps"]]
    return inline


def kernel_arguments(machine: Machine) -> str:
    """Its kernel's command line. LAVA waits for the kernel's "Linux
    version": unlike the tool's boots, it is not told to be quiet."""
    return f"console={machine.console},115200 panic=-1" + (" console_login=getty" if machine.login else "")


def job(machine: Machine, images_url: str, module: str, expect: str, device: str) -> Dict[str, Any]:
    """A job for the machine exported as `device` (its tag), its images
    under `images_url`: boot it, start the simulated module as `module`
    behaves, and run the definition inline, its parameters this board's
    and MODULE `expect`."""
    # Where the image keeps its first build, when that is not on the PATH.
    folder = machine.facts().programs[machine.builds[0]].directory
    inline = inline_definition(dict(PORT=machine.port, MODULE=expect,
                                    PROGRAMS="" if machine.programs_on_path else folder))
    base = images_url.rstrip("/")
    deployed: Dict[str, Dict[str, Any]] = {
        "kernel": {"url": f"{base}/{KERNEL}",
                   "image_arg": f'-kernel {{kernel}} -append "{kernel_arguments(machine)}"'}}
    if machine.dtb:
        deployed["dtb"] = {"url": f"{base}/{DTB}", "image_arg": "-dtb {dtb}"}
    # LAVA's test shell goes into the initramfs; the board's own has what
    # the shell needs.
    deployed["ramdisk"] = {"url": f"{base}/{INITRAMFS}", "image_arg": "-initrd {ramdisk}",
                           "format": "cpio.newc", "compression": "gz", "overlays": {"lava": True}}
    boot: Dict[str, Any] = {"method": "qemu", "media": "tmpfs", "timeout": {"minutes": 3},
                            "prompts": ["/root # " if machine.login else "/ # "]}
    if machine.login:
        boot["auto_login"] = {"login_prompt": "login:", "username": "root"}
    return {
        "device_type": "qemu",
        "job_name": f"jixin-module on {machine.name}, the module {module}",
        "tags": [device],
        "timeouts": {"job": {"minutes": 15}, "action": {"minutes": 5}, "connection": {"minutes": 2},
                     "actions": {"lava-test-shell": {"minutes": TEST_SHELL_MINUTES}}},
        "priority": "medium",
        "visibility": "public",
        # The dispatcher asks the job for the architecture; the device's
        # dictionary sets it (and the rest of the machine) all the same.
        "context": {"arch": CONTEXTS[machine.name]["arch"]},
        "actions": [
            {"deploy": {"to": "tmpfs", "timeout": {"minutes": 2}, "images": deployed}},
            {"boot": boot},
            {"command": {"name": f"jixin-module-{module}"}},
            {"test": {"timeout": {"minutes": TEST_SHELL_MINUTES + 1},
                      "definitions": [{"from": "inline", "name": "jixin-module", "path": "inline/jixin-module.yaml",
                                       "repository": inline}]}},
        ],
    }


def export(machine: Machine, out: Path, build_dir: Path, module: str = "answers",
           expect: Optional[str] = None, worker_dir: Optional[str] = None,
           images_url: Optional[str] = None, device: Optional[str] = None) -> Dict[str, Path]:
    """Writes the machine's files into `out`; returns them by name. The
    dictionary and the device file name the folder as `worker_dir` (where
    the worker finds it; default `out` itself), the job its images under
    `images_url` (default that folder, as file:// URLs) and the device by
    its tag `device` (default the folder's name)."""
    import yaml
    if machine.name not in CONTEXTS:
        raise BoardError(f"{machine.name} does not export for LAVA: {', '.join(exportable())} do")
    if module not in BEHAVIOURS:
        raise BoardError(f"the simulated module answers, stays silent or talks, not {module}")
    out = Path(out).resolve()
    folder = worker_dir.rstrip("/") if worker_dir else str(out)
    if not folder.startswith("/"):
        raise BoardError(f"{folder}: the folder on the worker is a path from /")
    if len(f"{folder}/{SOCKET}") > SOCKET_PATH_MAX:
        raise BoardError(f"{folder}: too long a path for the module's socket ({SOCKET_PATH_MAX} characters)")
    out.mkdir(parents=True, exist_ok=True)
    build_dir = Path(build_dir).resolve()
    images.build_machine_programs([machine])
    prepared = images.prepare(build_dir, machine)
    shutil.copyfile(prepared.kernel, out / KERNEL)
    (out / DTB).unlink(missing_ok=True)
    if prepared.dtb:
        shutil.copyfile(prepared.dtb, out / DTB)
    shutil.copyfile(prepared.initrd, out / INITRAMFS)
    shutil.copyfile(builds.host_module_sim(build_dir), out / MODULE_SIM)
    the_job = job(machine, images_url or Path(folder).as_uri(), module, expect or module, device or out.name)
    dictionary = device_dictionary(machine, folder)
    files = {DEVICE_DICTIONARY: dictionary, JOB: yaml.safe_dump(the_job, sort_keys=False, width=120),
             DEVICE: render_device(dictionary, the_job, templates(build_dir)), MODULE_SCRIPT: module_script()}
    for name, text in files.items():
        (out / name).write_text(text)
    for program in (MODULE_SCRIPT, MODULE_SIM):
        (out / program).chmod(0o755)
    return {name: out / name for name in (KERNEL, DTB, INITRAMFS, MODULE_SIM, *files) if (out / name).exists()}


class Results(NamedTuple):
    job: str                        # LAVA's verdict on the job: pass, fail
    cases: List[Dict[str, str]]     # each test case: definition, case, result


# A line of a job's log: lava-run's standard error writes one a line, a
# server's (lavacli jobs logs --raw) as the items of a YAML list.
LOG_LINE = re.compile(r'(?:- )?\{"dt": "[^"]*", "lvl": "([a-z]+)"')


def results(log_text: str) -> Results:
    """What LAVA recorded of a job, from its log's results: the job's own
    and each test case a definition reported (not LAVA's own steps). A
    text with no line of a job's log in it is refused."""
    import yaml
    job = "missing"
    cases: List[Dict[str, str]] = []
    entries = 0
    for line in log_text.splitlines():
        found = LOG_LINE.match(line)
        if not found:
            continue
        entries += 1
        if found.group(1) != "results":
            continue
        entry = yaml.safe_load(line)
        message = (entry[0] if isinstance(entry, list) else entry)["msg"]
        if message.get("definition") != "lava":
            cases.append({key: str(message[key]) for key in ("definition", "case", "result")})
        elif message.get("case") == "job":
            job = str(message["result"])
    if not entries:
        raise BoardError("not a LAVA job's log: give lava-run's standard error, or what lavacli jobs logs --raw "
                         "prints")
    return Results(job, cases)


def passed(found: Results) -> bool:
    """A job that passed a case and failed none."""
    verdicts = {case["result"] for case in found.cases}
    return found.job == "pass" and "pass" in verdicts and verdicts <= {"pass", "skip"}
