"""The board cases from a lab's labgrid environment file: the file read
into a board description (its console and module line, the module's port,
who logs in), each mistake one line, and the shipped example's board cases
against an emulated board that `scripts/board --serve` keeps up, with
JUnit as any run gives. Needs Debian's python3-labgrid (CI installs it) and
the machine's images (board_test.py --prepare)."""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from xml.etree import ElementTree

import pytest

import coordinator as standin
from boardlab import builds, labgrid_env, options, plan
from boardlab.description import ConsoleAddress, Login
from boardlab.errors import BoardFileError, LabUnavailable, UsageError
from boardlab.machines import MACHINES

pytest.importorskip("labgrid")
yaml = pytest.importorskip("yaml")    # labgrid's own dependency

EXAMPLE = builds.SOURCE_DIR / "docs" / "labgrid-env.yaml"
BOARD_TEST = Path(__file__).with_name("board_test.py")
COORDINATOR = Path(__file__).with_name("coordinator.py")
BUILD_DIR = Path(os.environ.get("JIXIN_BUILD_DIR", builds.SOURCE_DIR / "build" / "host"))
MODULE_SIM = os.environ.get("JIXIN_MODULE_SIM", str(BUILD_DIR / "tests" / builds.MODULE_SIM))
MACHINE = MACHINES["virt-arm64"]


def example(tmp_path, change=lambda target: None):
    """The shipped example, changed by `change(target)`, in a file of its own."""
    environment = yaml.safe_load(EXAMPLE.read_text())
    change(environment["targets"]["main"])
    path = tmp_path / "env.yaml"
    path.write_text(yaml.safe_dump(environment))
    return path


def resource(target, name):
    return next(next(iter(item.values())) for item in target["resources"] if next(iter(item.values()))["name"] == name)


def place_env(tmp_path):
    """The example's target as a lab with a coordinator writes it: the
    place LG_PLACE names, its console bound by the name its exporter
    gives it."""
    def on_a_place(target):
        target["resources"] = [{"RemotePlace": {"name": "PLACE"}}]
        next(driver for driver in target["drivers"] if "SerialDriver" in driver)["SerialDriver"]["bindings"] = \
            {"port": "serial0"}
    path = example(tmp_path, on_a_place)
    # labgrid's tag, which yaml.safe_dump cannot write.
    path.write_text(path.read_text().replace("name: PLACE", "name: !template '$LG_PLACE'"))
    return path


def exported(port, avail=True):
    return {"cls": "NetworkSerialPort", "params": {"host": "127.0.0.1", "port": port, "speed": 115200,
                                                   "extra": {}}, "avail": avail}


def lab1(console_port=4001, module_port=4002, acquired=True, module_avail=True, module_extra=None):
    module = exported(module_port, module_avail)
    module["params"]["extra"] = module_extra or {}
    return {"lab1": {"acquired": acquired, "resources": {"serial0": exported(console_port), "module": module}}}


def test_the_example_is_the_board_it_says():
    board = labgrid_env.load(str(EXAMPLE))
    assert board.console == ConsoleAddress("/dev/ttyUSB0", 115200)
    assert (board.module_line, board.port) == ("rfc2217://lab:4002?ign_set_control", "/dev/ttyS1")
    assert (board.login, board.prompt_timeout) == (Login("root"), 60.0)
    # Reports name the target, not its console's address, which an
    # exporter may change at every acquire.
    assert plan.plan(board).name == "labgrid target main"


def raw(target):
    resource(target, "module")["protocol"] = "raw"


def unknown_protocol(target):
    resource(target, "module")["protocol"] = "ssh"


def no_module(target):
    target["resources"] = [item for item in target["resources"] if "NetworkSerialPort" not in item]


def no_port(target):
    del target["options"]


@pytest.mark.parametrize("change, said", [
    (unknown_protocol, "protocol 'ssh': rfc2217 or raw"),
    (no_module, "target main has no serial resource named module (the module line)"),
    (no_port, "target main gives no option jixin_port, the module's port on the board"),
])
def test_what_an_environment_lacks_is_one_line(tmp_path, change, said):
    path = example(tmp_path, change)
    with pytest.raises(BoardFileError) as refused:
        labgrid_env.load(str(path))
    assert str(refused.value) == f"{path}: {said}"
    result = subprocess.run([sys.executable, str(BOARD_TEST), "--labgrid-env", str(path)], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stderr) == (2, f"board_test.py: error: {path}: {said}\n")


@pytest.mark.parametrize("given", ["--lg-env FILE", "--lg-env=FILE", "LG_ENV=FILE"])
def test_labgrids_own_way_to_give_an_environment_is_taken_never_a_default_board(tmp_path, given):
    # An environment that refuses at once: the run reads it and ends,
    # where a default emulated board would boot and pass.
    path = example(tmp_path, lambda target: target["options"].clear())
    argv = [] if given.startswith("LG_ENV") else given.replace("FILE", str(path)).split()
    env = {**os.environ, "LG_ENV": str(path)} if given.startswith("LG_ENV") else \
        {key: value for key, value in os.environ.items() if key != "LG_ENV"}
    result = subprocess.run([sys.executable, str(BOARD_TEST), *argv], capture_output=True, text=True, env=env,
                            timeout=60)
    assert (result.returncode, result.stdout) == (2, ""), result.stdout + result.stderr
    assert result.stderr.splitlines()[-1].startswith(f"board_test.py: error: {path}: "), result.stderr
    refused = subprocess.run([sys.executable, str(BOARD_TEST), "--lg-coordinator", "127.0.0.1:20408"],
                             capture_output=True, text=True, timeout=60)
    assert (refused.returncode, refused.stdout) == (2, ""), refused.stdout + refused.stderr
    assert "error: --lg-coordinator names where a labgrid environment's place is" in refused.stderr


@pytest.mark.parametrize("given, said", [
    ([], "labgrid cannot reach its coordinator"),
    (["--lg-coordinator", "ws://127.0.0.1:29999/ws"], "the place lab1 is not held by this user here"),
    (["--lg-coordinator=ws://127.0.0.1:29999/ws"], "the place lab1 is not held by this user here"),
])
def test_the_coordinator_labgrids_option_names_is_the_one_asked(tmp_path, given, said):
    places = tmp_path / "places.json"
    places.write_text(json.dumps(lab1(acquired=False)))
    result = subprocess.run([sys.executable, str(COORDINATOR), str(places), str(BOARD_TEST), "--lg-env",
                             str(place_env(tmp_path)), *given], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "LG_PLACE": "lab1", "JIXIN_COORDINATOR_AT": "ws://127.0.0.1:29999/ws"})
    assert result.returncode == 3 and said in result.stderr, result.stdout + result.stderr


def test_a_labgrid_installed_with_its_files_listed_adds_no_warning_to_a_run(tmp_path):
    # As pip installs labgrid (a wheel lists its files): pytest would
    # rewrite its asserts, but board_test.py has read the environment
    # with it first.
    listed = tmp_path / "labgrid-26.0.dist-info"
    listed.mkdir()
    (listed / "METADATA").write_text("Metadata-Version: 2.1\nName: labgrid\nVersion: 26.0\n")
    (listed / "entry_points.txt").write_text("[pytest11]\nlabgrid = labgrid.pytestplugin\n")
    (listed / "RECORD").write_text("labgrid/__init__.py,,\nlabgrid/pytestplugin/__init__.py,,\n")
    result = subprocess.run([sys.executable, str(BOARD_TEST), "--lg-env", str(EXAMPLE), "--case", "usage line"],
                            capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 3, result.stdout + result.stderr
    assert "warning" not in result.stdout + result.stderr, result.stdout + result.stderr


@pytest.mark.parametrize("place, said", [
    # The example's board is nowhere here: the run tries it, never a
    # default emulated one.
    (None, "the board could not be reached: no such device on the host: /dev/ttyUSB0"),
    ("lab1", "the place lab1 is not held by this user here: labgrid-client -p lab1 acquire"),
])
def test_the_cases_run_by_pytest_with_labgrids_plugin_take_its_environment(tmp_path, place, said):
    # As labgrid's users run their tests: pytest, labgrid's plugin loaded,
    # the suite's own as a plugin.
    command, path, at = [sys.executable, "-m", "pytest"], EXAMPLE, []
    if place:
        # Its coordinator as labgrid's plugin takes it.
        places = tmp_path / "places.json"
        places.write_text(json.dumps(lab1(acquired=False)))
        command[1:1], path = [str(COORDINATOR), str(places)], place_env(tmp_path)
        at = ["--lg-coordinator", "ws://127.0.0.1:29999/ws"]
    junit = tmp_path / "results.xml"
    result = subprocess.run([*command, "-q", "-p", "no:cacheprovider", "-p", "board_suite", "--lg-env", str(path), *at,
                             str(BOARD_TEST.with_name("board_cases.py")), "-k", "usage", "--junit-xml", str(junit)],
                            capture_output=True, text=True, timeout=120, cwd=builds.SOURCE_DIR,
                            env={**os.environ, "PYTHONPATH": f"{builds.SOURCE_DIR}:{BOARD_TEST.parent}",
                                 "LG_PLACE": place or "", "JIXIN_COORDINATOR_AT": "ws://127.0.0.1:29999/ws"})
    # The lab's failure, as board_test.py says it, and in the JUnit file
    # named after the board.
    assert result.returncode == 3, result.stdout + result.stderr
    assert said in result.stdout + result.stderr and "Traceback" not in result.stderr, result.stdout + result.stderr
    suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert suite is not None and suite.get("name") == (f"labgrid place {place}" if place else "labgrid target main")
    assert any(said in (error.get("message") or "") for error in suite.iter("error"))


def unmatched_console(target):
    target["resources"] = [{"USBSerialPort": {"name": "console", "match": {"ID_SERIAL_SHORT": "nosuch"}}}
                           if "RawSerialPort" in item else item for item in target["resources"]]


def port_not_known(target):
    resource(target, "module")["port"] = None


@pytest.mark.parametrize("change, environ, said", [
    (unmatched_console, {}, "the console resource (USBSerialPort) is not available: no device matched it"),
    (port_not_known, {}, "the module resource (NetworkSerialPort) is not available: its exporter has not said "
                         "its port yet"),
    # Through a proxy, as labgrid's drivers go: one that cannot be reached.
    (lambda target: None, {"LG_PROXY": "nosuch.invalid"}, "the module resource's exporter (lab) cannot be reached "
                                                           "through the proxy nosuch.invalid: ssh: Could not resolve "
                                                           "hostname nosuch.invalid"),
    # A place from a coordinator that this user has not acquired.
    ("lab1 not acquired", {"LG_PLACE": "lab1"}, "{path}: the place lab1 is not held by this user here: "
                                                "labgrid-client -p lab1 acquire"),
])
def test_a_resource_the_lab_cannot_give_is_the_labs_failure_in_one_line(tmp_path, change, environ, said):
    junit = tmp_path / "results.xml"
    command = [sys.executable, str(BOARD_TEST)]
    if isinstance(change, str):
        places = tmp_path / "places.json"
        places.write_text(json.dumps(lab1(acquired=False)))
        command[1:1] = [str(COORDINATOR), str(places)]
        path = place_env(tmp_path)
    else:
        path = example(tmp_path, change)
    said = said.format(path=path)
    result = subprocess.run([*command, "--labgrid-env", str(path), "--junit-xml", str(junit)],
                            capture_output=True, text=True, timeout=120, env={**os.environ, **environ})
    assert result.returncode == 3, result.stdout + result.stderr
    assert result.stderr.startswith(f"board: {said}") and result.stderr.count("\n") == 1, result.stderr
    suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert suite is not None and suite.get("name") == ("labgrid place lab1" if "LG_PLACE" in environ else
                                                       "labgrid target main")
    error = suite.find("testcase[@name='run']/error")
    assert error is not None and error.get("message", "").startswith(said)


@pytest.mark.parametrize("said, meaning", [
    # labgrid's own words (26, against a coordinator).
    ("Could not connect to coordinator 127.0.0.1:20408", "labgrid cannot reach its coordinator"),
    ("place pattern nosuch matches nothing", "the place nosuch is not on the coordinator"),
    ("Place(name='lab1', aliases=set(), comment='', tags={}, matches=[ResourceMatch(exporter='x', group='lab1', "
     "cls='*')], acquired='host/user', acquired_resources=[...]) has an orphaned resource",
     "a resource of the place is no longer exported"),
    ("place lab1 is not acquired", "the place lab1 is not held by this user here: labgrid-client -p lab1 acquire"),
    ("place lab1 is not acquired by your user, acquired by ann", "the place lab1 is not held by this user here"),
    ("no such file or directory: env.yaml", None),
])
def test_labgrids_words_for_a_lab_are_the_labs_state(said, meaning):
    found = labgrid_env.lab_state(Exception(said))
    assert found == meaning if meaning is None else found is not None and found.startswith(meaning)


@pytest.fixture
def coordinator(tmp_path, monkeypatch):
    """Places as a coordinator gives them (coordinator.py), to labgrid's own
    RemotePlace code in this process; the place named by LG_PLACE."""
    places = tmp_path / "places.json"
    monkeypatch.delitem(sys.modules, "labgrid.remote.client", raising=False)
    standin.install(places)
    standin.forget_sessions()
    monkeypatch.setenv("LG_PLACE", "lab1")
    yield places
    standin.forget_sessions()


def test_a_place_is_the_board_its_exporters_resources_are_named_after_it(tmp_path, coordinator):
    path = place_env(tmp_path)
    coordinator.write_text(json.dumps(lab1()))
    board = labgrid_env.load(str(path))
    assert (board.console, board.module_line) == (ConsoleAddress("rfc2217://127.0.0.1:4001?ign_set_control", 115200),
                                                  "rfc2217://127.0.0.1:4002?ign_set_control")
    assert plan.plan(board).name == "labgrid place lab1"
    # Acquired again: new ports, the same board in reports.
    coordinator.write_text(json.dumps(lab1(5001, 5002)))
    standin.forget_sessions()
    again = labgrid_env.load(str(path))
    assert again.console.address.startswith("rfc2217://127.0.0.1:5001") and again.name == board.name
    # The guide's environment for a place is the same board.
    guide = (builds.SOURCE_DIR / "docs" / "labgrid.md").read_text()
    documented = tmp_path / "place.yaml"
    documented.write_text(guide.split("## A lab with a coordinator")[1].split("```yaml\n")[1].split("```")[0])
    standin.forget_sessions()
    assert labgrid_env.load(str(documented)) == again


@pytest.mark.parametrize("places, lg_place, said", [
    (None, "lab1", "labgrid cannot reach its coordinator"),
    (lab1(), "nosuch", "the place nosuch is not on the coordinator"),
    (lab1(acquired=False), "lab1", "the place lab1 is not held by this user here: labgrid-client -p lab1 acquire"),
    (lab1(module_avail=False), "lab1", "the module resource (NetworkSerialPort) is not available: its exporter says "
                                       "it is not there"),
    (lab1(module_port=None), "lab1", "the module resource (NetworkSerialPort) is not available: its exporter has "
                                     "not said its port yet"),
    # An exporter that requires a proxy (labgrid-exporter -i), as the
    # coordinator says so.
    (lab1(module_extra={"proxy_required": True, "proxy": "nosuch.invalid"}), "lab1",
     "the module resource's exporter (127.0.0.1) cannot be reached through the proxy nosuch.invalid: ssh: Could not "
     "resolve hostname nosuch.invalid"),
])
def test_a_place_the_lab_cannot_give_is_the_labs_failure_named_after_the_place(tmp_path, coordinator, monkeypatch,
                                                                              places, lg_place, said):
    path = place_env(tmp_path)
    if places is not None:
        coordinator.write_text(json.dumps(places))
    monkeypatch.setenv("LG_PLACE", lg_place)
    with pytest.raises(LabUnavailable) as raised:
        labgrid_env.load(str(path))
    assert str(raised.value).removeprefix(f"{path}: ").startswith(said) and "\n" not in str(raised.value)
    assert raised.value.board == f"labgrid place {lg_place}"


def test_the_power_is_the_environments_driver_or_the_jobs_command(tmp_path):
    cycled = tmp_path / "cycled"
    powered = example(tmp_path, lambda target: target["drivers"].append(
        {"ExternalPowerDriver": {"cmd_on": f"touch {cycled}.on", "cmd_off": f"touch {cycled}.off",
                                 "cmd_cycle": f"touch {cycled}"}}))
    board = labgrid_env.load(str(powered))
    # A board lost mid-run is brought up again, its power cycled by the
    # lab's own driver, as labgrid runs it.
    assert (board.labgrid_power, board.reboots) == ((str(powered), "main"), 1)
    labgrid_env.Power(str(powered), "main").cycle()
    assert cycled.exists() and not Path(f"{cycled}.off").exists()
    failing = tmp_path / "failing.yaml"
    failing.write_text(powered.read_text().replace(f"touch {cycled}", "false"))
    with pytest.raises(LabUnavailable, match=r"^labgrid could not cycle the power of target main: \w+"):
        labgrid_env.Power(str(failing), "main").cycle()
    parser = argparse.ArgumentParser()
    options.add_options(parser, suite=True)
    with pytest.raises(UsageError, match=r"^--power-cycle: the environment's power driver cycles"):
        options.describe(parser.parse_args(["--labgrid-env", str(powered), "--power-cycle", "pdu 3 cycle"]))
    # Without a driver, the job's own command beside the environment.
    plain = options.describe(parser.parse_args(["--labgrid-env", str(EXAMPLE), "--power-cycle", "pdu 3 cycle"]))
    assert (plain.power_cycle, plain.labgrid_power, plain.reboots) == ("pdu 3 cycle", None, 1)
    assert labgrid_env.load(str(EXAMPLE)).reboots == 0


def test_a_raw_line_another_role_and_the_whole_board(tmp_path):
    path = example(tmp_path, raw)
    assert labgrid_env.load(str(path)).module_line == "socket://lab:4002"
    with pytest.raises(BoardFileError, match=r": no target bench$"):
        labgrid_env.load(str(path), "bench")
    parser = argparse.ArgumentParser()
    options.add_options(parser, suite=True)
    with pytest.raises(UsageError, match=r"^--labgrid-env FILE describes the whole board: give --port in the file"):
        options.describe(parser.parse_args(["--labgrid-env", str(path), "--port", "/dev/ttyS2"]))
    # What differs per job, beside it.
    job = options.describe(parser.parse_args(["--labgrid-env", str(path), "--console-log", "job7.log"]))
    assert (job.console_log, job.port) == ("job7.log", "/dev/ttyS1")


@pytest.mark.skipif(not (BUILD_DIR / "board").exists(), reason="needs the machines' images (board_test.py --prepare)")
def test_the_board_cases_from_the_example_on_an_emulated_board(tmp_path):
    # A place, as a lab with a coordinator gives it: labgrid's RemotePlace
    # hands over its exporter's lines (ser2net here, as labgrid's
    # exporter serves them), each a NetworkSerialPort, the console named
    # as the exporter names it and bound to the SerialDriver.
    from served import Served
    from ser2net import RFC2217, Ser2net
    board = Served(MACHINE)
    exporter = None
    try:
        exporter = Ser2net([(board.console_path, RFC2217), (board.module_path, RFC2217)])
        places = tmp_path / "places.json"
        places.write_text(json.dumps(lab1(*exporter.ports)))
        path = place_env(tmp_path)
        path.write_text(path.read_text().replace("/dev/ttyS1", MACHINE.port))
        junit = tmp_path / "results.xml"
        result = subprocess.run([sys.executable, str(COORDINATOR), str(places), str(BOARD_TEST), "--labgrid-env",
                                 str(path), "--junit-xml", str(junit), "--case", "usage line",
                                 "--case", "reboot answered", "--case", "watch catches start-up bytes", "--prebuilt",
                                 "--build-dir", str(BUILD_DIR), "--module-sim", MODULE_SIM],
                                capture_output=True, text=True, timeout=600, env={**os.environ, "LG_PLACE": "lab1"})
    finally:
        if exporter:
            exporter.close()
        board.stop()
    print(result.stdout, result.stderr, sep="\n")
    assert result.returncode == 0
    suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped")) == ("3", "0", "0", "0")
    # Named after the place, which an acquire does not change.
    assert suite.get("name") == "labgrid place lab1"
    assert {prop.get("value") for prop in suite.iter("property") if prop.get("name") == "board"} == \
        {"labgrid place lab1"}
    assert subprocess.run([sys.executable, "-m", "junitparser", "verify", str(junit)]).returncode == 0


THREE = ("vexpress-a9", "orangepi-pc", "virt-arm64")


@pytest.mark.skipif(not (BUILD_DIR / "board").exists(), reason="needs the machines' images (board_test.py --prepare)")
def test_three_boards_at_once_each_with_its_own_results(tmp_path):
    # One environment, a target per board, as a lab keeps them; a job per
    # target, all three at once, each with its own log and JUnit file.
    from served import Served
    boards = {}
    try:
        for name in THREE:
            boards[name] = Served(MACHINES[name])
        targets = {}
        for at, name in enumerate(THREE, 1):
            target = yaml.safe_load(EXAMPLE.read_text())["targets"]["main"]
            target["options"]["jixin_port"] = MACHINES[name].port
            target["resources"] = [{"RawSerialPort": {"name": "console", "port": boards[name].console_path}},
                                   {"RawSerialPort": {"name": "module", "port": boards[name].module_path}}]
            targets[f"board{at}"] = target
        path = tmp_path / "lab.yaml"
        path.write_text(yaml.safe_dump({"targets": targets}))
        jobs = {role: subprocess.Popen([sys.executable, str(BOARD_TEST), "--labgrid-env", str(path),
                                        "--labgrid-role", role, "--junit-xml", str(tmp_path / f"{role}.xml"),
                                        "--console-log", str(tmp_path / f"{role}.log"), "--case", "usage line",
                                        "--case", "reboot answered", "--prebuilt", "--build-dir", str(BUILD_DIR),
                                        "--module-sim", MODULE_SIM],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for role in targets}
        said = {role: job.communicate(timeout=600)[0] for role, job in jobs.items()}
    finally:
        for board in boards.values():
            board.stop()
    for at, (role, job) in enumerate(jobs.items()):
        assert job.returncode == 0, said[role]
        suite = ElementTree.parse(tmp_path / f"{role}.xml").getroot().find("testsuite")
        # Its own board's name (the target's, as stable as it), cases and
        # transcript; none of another's.
        assert suite.get("name") == f"labgrid target {role}", said[role]
        assert {prop.get("value") for prop in suite.iter("property") if prop.get("name") == "board"} == \
            {f"labgrid target {role}"}
        assert [case.get("name") for case in suite.iter("testcase")] == \
            ["test_reboot_answered[installed]", "test_usage[installed]"]
        assert all(case.find("failure") is None and case.find("error") is None for case in suite.iter("testcase"))
        transcript = (tmp_path / f"{role}.log").read_text()
        assert f"jixin_reboot {MACHINES[THREE[at]].port} " in transcript
        others = [MACHINES[name].port for name in THREE if MACHINES[name].port != MACHINES[THREE[at]].port]
        assert not any(f"jixin_reboot {port} " in transcript for port in others)
