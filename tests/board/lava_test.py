"""LAVA: the test definition's verdicts, read from the programs' lines under
busybox's shell as a board runs it; every shipped job against LAVA's
strict schema; and the guide's commands, lava-run on exported vexpress-a9
and malta boards with the simulated module, each job's cases read from
LAVA's own results. The schema and the jobs need Debian's lava-dispatcher
(CI installs it); the jobs need the machines' images (board_test.py
--prepare) and root, as LAVA's dispatcher does."""

import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import types
from pathlib import Path
from unittest import mock

import pytest

import lava_server
from boardlab import builds, lava, programs
from boardlab.machines import MACHINES

yaml = pytest.importorskip("yaml")

GUIDE = builds.SOURCE_DIR / "docs" / "lava.md"
BOARD_JOB = builds.SOURCE_DIR / "lava" / "board-job.yaml"
PORT = "/dev/ttyX"

SUCCESS = programs.success_line(4)
DUMP = programs.dump_line(b"RDY\r")
CAUGHT = programs.CHECKING_LINE * 2 + DUMP + programs.FINISH_LINE
NOTHING = programs.CHECKING_LINE * 180 + programs.OUTTIME_LINE
FAILED_SENDS = programs.SEND_FAILED_LINE * 3


def run_definition(tmp_path, module, reboot_says, watch_says, missing=(), **params):
    """The definition's steps as LAVA runs them (one script under set -e,
    its parameters first) under busybox's shell, the programs played by
    scripts that print what they are given to (those `missing` not
    there). Returns each case's result with its measurement and units,
    the arguments each program was run with, and what LAVA was told to
    raise."""
    busybox = shutil.which("busybox")
    if busybox is None:
        pytest.skip("busybox is not installed (scripts/setup installs it)")
    definition = yaml.safe_load(lava.DEFINITION.read_text())
    folder = tmp_path / "programs"
    folder.mkdir()
    for name, says in (("jixin_reboot", reboot_says), ("jixin_watch", watch_says)):
        if name in missing:
            continue
        (folder / f"{name}.says").write_text(says)
        script = folder / name
        script.write_text(f'#!/bin/sh\necho "$*" >> {folder}/{name}.ran\ncat {folder}/{name}.says\n')
        script.chmod(0o755)
    helpers = tmp_path / "lava"
    helpers.mkdir()
    for helper, records in (("lava-test-case", "cases"), ("lava-test-raise", "raised")):
        (helpers / helper).write_text(f'#!/bin/sh\necho "$*" >> {tmp_path}/{records}\n')
        (helpers / helper).chmod(0o755)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    params = {**definition["params"], "PORT": PORT, "MODULE": module, "PROGRAMS": str(folder), **params}
    script = "set -e\n" + "".join(f"{name}='{value}'\n" for name, value in params.items()) \
        + "\n".join(definition["run"]["steps"]) + "\n"
    subprocess.run([busybox, "sh", "-c", script], env={"PATH": f"{helpers}:/usr/bin:/bin", "TMPDIR": str(scratch)},
                   cwd=tmp_path, timeout=30, stdout=subprocess.DEVNULL)
    assert list(scratch.iterdir()) == [], "the run left files behind"
    cases = {}
    for line in (tmp_path / "cases").read_text().splitlines():
        name, *options = line.split()
        told = dict(zip(options[::2], options[1::2]))
        figure = (told["--measurement"], told["--units"]) if "--measurement" in told else None
        cases[name] = told["--result"] if figure is None else (told["--result"], *figure)
    ran = {name: (folder / f"{name}.ran").read_text().splitlines() if (folder / f"{name}.ran").exists() else []
           for name in programs.PROGRAMS}
    raised = (tmp_path / "raised").read_text() if (tmp_path / "raised").exists() else ""
    return cases, ran, raised


RAN = {"jixin-parameters": "pass", "jixin-reboot-runs": "pass"}
# The answer's bytes; the watch's start to the end of the window that
# caught the module: 3 s of throw-away, two empty windows and the third.
FOUR_BYTES = ("pass", "4", "bytes")
BACK_IN_6 = ("pass", "6", "s")


@pytest.mark.parametrize("module, reboot_says, watch_says, cases", [
    ("answers", SUCCESS, CAUGHT, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": BACK_IN_6}),
    ("answers", "", CAUGHT, {**RAN, "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", SUCCESS, NOTHING, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": "fail"}),
    # A dump without its verdict line is no catch.
    ("answers", SUCCESS, DUMP, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": "fail"}),
    ("answers", programs.open_failed_line(PORT), CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", FAILED_SENDS, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", programs.USAGE_LINE, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    # Bytes after the frame but a failed send before: the reply counts.
    ("answers", programs.SEND_FAILED_LINE + SUCCESS, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": BACK_IN_6}),
    ("silent", "", NOTHING, {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "pass"}),
    ("silent", SUCCESS, NOTHING, {**RAN, "jixin-reboot-unanswered": "fail", "jixin-watch-quiet": "pass"}),
    ("silent", "", CAUGHT, {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "fail"}),
    ("talks", SUCCESS, CAUGHT, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-talk": "pass"}),
    ("talks", SUCCESS, NOTHING, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-talk": "fail"}),
])
def test_each_case_is_read_from_the_programs_lines(tmp_path, module, reboot_says, watch_says, cases):
    found, ran, raised = run_definition(tmp_path, module, reboot_says, watch_says)
    assert (found, raised) == (cases, "")
    line = f"{PORT} 115200 8 0 0"
    assert ran["jixin_reboot"] == [line]
    # No watch where nothing was rebooted.
    assert ran["jixin_watch"] == ([] if cases.get("jixin-watch-back") == "skip" else [line])


@pytest.mark.parametrize("module, missing, params, cases, watched", [
    # A program that is not there: the board's shell says not found, and
    # the case that ran it fails, whatever it printed.
    ("answers", ("jixin_reboot",), {}, {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail",
                                        "jixin-watch-back": "skip"}, False),
    ("answers", ("jixin_watch",), {}, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": "fail"},
     False),
    ("silent", ("jixin_watch",), {}, {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "fail"},
     False),
    # A module back before the watch can listen is said, not failed.
    ("answers", (), {"BACK_AFTER": "3"}, {**RAN, "jixin-reboot-answered": FOUR_BYTES, "jixin-watch-back": "skip"},
     False),
    ("answers", (), {"BACK_AFTER": "4.5"}, {**RAN, "jixin-reboot-answered": FOUR_BYTES,
                                            "jixin-watch-back": BACK_IN_6}, True),
])
def test_a_program_that_cannot_run_fails_and_a_watch_too_late_is_said(tmp_path, module, missing, params, cases,
                                                                      watched):
    found, ran, raised = run_definition(tmp_path, module, SUCCESS if module == "answers" else "", CAUGHT,
                                        missing=missing, **params)
    assert (found, raised) == (cases, "")
    assert bool(ran["jixin_watch"]) == watched


def test_a_module_it_does_not_know_stops_the_run_with_one_failure(tmp_path):
    found, ran, raised = run_definition(tmp_path, "chatty", SUCCESS, CAUGHT)
    assert (found, raised) == ({"jixin-parameters": "fail"}, "MODULE is answers, silent or talks, not chatty\n")
    assert ran == {"jixin_reboot": [], "jixin_watch": []}


def results_line(definition, case, result):
    return ('{"dt": "t", "lvl": "results", "msg": {"case": "%s", "definition": "%s", "result": "%s"}}'
            % (case, definition, result))


@pytest.mark.parametrize("lines, job, cases, green", [
    # A definition's case named job is the definition's, not LAVA's verdict.
    ([("0_jixin-module", "job", "pass"), ("lava", "job", "fail")], "fail",
     [("0_jixin-module", "job", "pass")], False),
    # One failed case among passes is a failure.
    ([("0_jixin-module", "a", "pass"), ("0_jixin-module", "b", "fail"), ("lava", "job", "pass")], "pass",
     [("0_jixin-module", "a", "pass"), ("0_jixin-module", "b", "fail")], False),
    # A log cut before LAVA's own verdict is no pass.
    ([("0_jixin-module", "a", "pass")], "missing", [("0_jixin-module", "a", "pass")], False),
    ([("0_jixin-module", "a", "pass"), ("0_jixin-module", "b", "skip"), ("lava", "job", "pass")], "pass",
     [("0_jixin-module", "a", "pass"), ("0_jixin-module", "b", "skip")], True),
])
def test_a_jobs_verdict_is_lavas_and_its_cases_the_definitions(lines, job, cases, green):
    # lava-run's log, and a server's as lavacli jobs logs --raw prints it.
    for prefix in ("", "- "):
        found = lava.results("\n".join(prefix + results_line(*line) for line in lines))
        assert found == lava.Results(job, [dict(zip(("definition", "case", "result"), case)) for case in cases])
        assert lava.passed(found) == green


@pytest.mark.parametrize("text", ["", "jixin-reboot-answered pass\n",
                                  "2027-01-04T19:00:00 Start time: 2027-01-04 19:00:00 (UTC)\n"])
def test_what_is_no_jobs_log_is_refused(text):
    with pytest.raises(lava.BoardError, match="^not a LAVA job's log: give lava-run's standard error, or what "
                                              "lavacli jobs logs --raw prints$"):
        lava.results(text)


def first_step_values(job):
    """The definition's parameters as the inline copy's first step sets them."""
    test = next(action["test"] for action in job["actions"] if "test" in action)
    inline = test["definitions"][0]["repository"]
    return dict(word.split("=", 1) for word in shlex.split(inline["run"]["steps"][0]))


@pytest.mark.parametrize("name", lava.exportable())
def test_an_exported_job_waits_for_its_boards_prompts_and_finds_its_programs(name):
    machine = MACHINES[name]
    job = lava.job(machine, "http://lab/board1", "answers", "talks", "board1")
    boot = next(action["boot"] for action in job["actions"] if "boot" in action)
    # Its getty's prompt to log in at, then root's shell in its home.
    assert (boot.get("auto_login", {}).get("login_prompt"), boot["prompts"]) == \
        (("login:", ["/root # "]) if machine.login else (None, ["/ # "]))
    folder = machine.facts().programs[machine.builds[0]].directory
    values = first_step_values(job)
    assert (values["PROGRAMS"], values["PORT"], values["MODULE"]) == \
        ("" if machine.programs_on_path else folder, machine.port, "talks")
    # Sent to its own device, its images from where it was told, and the
    # test shell given the time a silent module's watch takes.
    assert job["tags"] == ["board1"] and job["context"] == {"arch": lava.CONTEXTS[name]["arch"]}
    deploy = next(action["deploy"] for action in job["actions"] if "deploy" in action)
    assert all(image["url"].startswith("http://lab/board1/") for image in deploy["images"].values())
    assert job["timeouts"]["actions"]["lava-test-shell"] == {"minutes": lava.TEST_SHELL_MINUTES}


def server_schema():
    """lava-server's own check of a submitted job, from its package (the
    export's templates come from it too); its one setting stood in for."""
    unpacked = lava.templates(builds.SOURCE_DIR / "build" / "host").parents[3]
    source = unpacked / "usr" / "lib" / "python3" / "dist-packages" / "lava_scheduler_app" / "schema.py"
    django, conf = types.ModuleType("django"), types.ModuleType("django.conf")
    conf.settings = types.SimpleNamespace(EXTRA_CONTEXT_VARIABLES=[])
    with mock.patch.dict(sys.modules, {"django": django, "django.conf": conf}):
        found = importlib.util.spec_from_file_location("lava_server_schema", source)
        schema = importlib.util.module_from_spec(found)
        found.loader.exec_module(schema)
    return schema


def test_every_shipped_job_passes_lavas_strict_schema_and_the_servers(tmp_path):
    schemas = pytest.importorskip("lava_common.schemas")
    from lava_common.schemas import device as device_schema
    from lava_common.schemas.test.testdef import testdef
    from voluptuous import Schema

    server = server_schema()
    Schema(testdef())(yaml.safe_load(lava.DEFINITION.read_text()))
    board_job = yaml.safe_load(BOARD_JOB.read_text())
    schemas.validate(board_job, strict=True)
    server.validate_submission(board_job)
    for name in lava.exportable():
        machine = MACHINES[name]
        out = tmp_path / name
        files = lava.export(machine, out, builds.SOURCE_DIR / "build" / "host")
        assert sorted(files) == sorted([lava.KERNEL, lava.INITRAMFS, lava.DEVICE_DICTIONARY, lava.DEVICE, lava.JOB,
                                        lava.MODULE_SIM, lava.MODULE_SCRIPT] + ([lava.DTB] if machine.dtb else []))
        exported = yaml.safe_load(files[lava.JOB].read_text())
        schemas.validate(exported, strict=True)
        server.validate_submission(exported)
        device = yaml.safe_load(files[lava.DEVICE].read_text())
        device_schema.validate(device)
        assert sorted(device["commands"]["users"]) == [f"jixin-module-{how}" for how in sorted(lava.BEHAVIOURS)]
        # The board's module port is the device's, whatever job it runs.
        assert f"path={out}/{lava.SOCKET}," in " ".join(device["actions"]["boot"]["methods"]["qemu"]["parameters"]
                                                        ["extra"])
        for module in lava.BEHAVIOURS:
            for expect in lava.BEHAVIOURS:
                tried = lava.job(machine, out.as_uri(), module, expect, name)
                schemas.validate(tried, strict=True)
                server.validate_submission(tried)


def test_an_export_names_the_folder_where_the_worker_has_it(tmp_path):
    if importlib.util.find_spec("jinja2") is None:
        pytest.skip("jinja2 comes with lava-dispatcher")
    files = lava.export(MACHINES["malta"], tmp_path / "here", builds.SOURCE_DIR / "build" / "host",
                        worker_dir="/srv/lava/board7", images_url="http://lab:8080/board7", device="board7")
    said = files[lava.DEVICE_DICTIONARY].read_text() + files[lava.DEVICE].read_text()
    assert "/srv/lava/board7/module start answers" in said and "path=/srv/lava/board7/module.sock," in said
    assert str(tmp_path) not in said + files[lava.JOB].read_text()
    exported = yaml.safe_load(files[lava.JOB].read_text())
    assert exported["tags"] == ["board7"]
    assert next(a for a in exported["actions"] if "deploy" in a)["deploy"]["images"]["kernel"]["url"] == \
        "http://lab:8080/board7/kernel"
    with pytest.raises(lava.BoardError, match="the folder on the worker is a path from /"):
        lava.export(MACHINES["malta"], tmp_path / "here", builds.SOURCE_DIR / "build" / "host", worker_dir="board7")


def module_command(folder, *words):
    return subprocess.run([str(folder / lava.MODULE_SCRIPT), *words], capture_output=True, text=True, timeout=30)


def running(pid):
    status = Path(f"/proc/{pid}/status")
    return status.exists() and not re.search(r"^State:\s+Z", status.read_text(), re.M)


def test_the_device_commands_start_and_stop_the_module(tmp_path):
    """The module the user command starts outlives the command, is on the
    board's port, and ends at the undo, or by itself when the board's
    emulator ends; a module that cannot reach the port fails the command."""
    import socket
    shutil.copyfile(builds.host_module_sim(), tmp_path / lava.MODULE_SIM)
    (tmp_path / lava.MODULE_SIM).chmod(0o755)
    (tmp_path / lava.MODULE_SCRIPT).write_text(lava.module_script())
    (tmp_path / lava.MODULE_SCRIPT).chmod(0o755)
    # No board yet: an earlier start's line in the log must not pass for it.
    (tmp_path / lava.MODULE_LOG).write_text("module: started\n")
    started = time.monotonic()
    failed = module_command(tmp_path, "start", "answers")
    assert failed.returncode == 1 and "the simulated module" in failed.stderr, failed
    assert time.monotonic() - started < lava.CONNECT_WAIT + 5
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(tmp_path / lava.SOCKET))
    server.listen(1)
    try:
        assert module_command(tmp_path, "start", "answers").returncode == 0
        board, _ = server.accept()
        board.sendall(programs.REBOOT_FRAME)
        board.settimeout(5)
        assert board.recv(4) == b"0123"
        pid = int((tmp_path / lava.MODULE_PID).read_text())
        started = time.monotonic()
        assert module_command(tmp_path, "stop").returncode == 0
        assert not running(pid) and time.monotonic() - started < 1.0
        assert not (tmp_path / lava.MODULE_PID).exists()
        assert "received 8 bytes, 1 reboot frames" in (tmp_path / lava.MODULE_LOG).read_text()
        board.close()

        assert module_command(tmp_path, "start", "silent").returncode == 0
        board, _ = server.accept()
        pid = int((tmp_path / lava.MODULE_PID).read_text())
        board.close()     # the emulator ended, its job killed before its undo
        deadline = time.monotonic() + 1.0
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not running(pid)
        assert module_command(tmp_path, "start", "chatty").returncode == 2
    finally:
        server.close()
        module_command(tmp_path, "stop")


def shell_blocks(page):
    return re.findall(r"```sh\n(.*?)```", page.read_text(), re.S)


def lava_run_ready():
    if shutil.which("lava-run") is None:
        pytest.skip("lava-dispatcher is not installed (CI installs it: apt-get install lava-dispatcher)")
    if os.geteuid() != 0:
        pytest.skip("lava-run's dispatcher runs as root")


ANSWERED = {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-back": "pass"}
TALKED = {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-talk": "pass"}
UNANSWERED = {**RAN, "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}


def cases_of(log):
    found = lava.results(log.read_text())
    return found.job, {case["case"]: case["result"] for case in found.cases}


def frames_received(folder):
    return int(re.search(r"received \d+ bytes, (\d+) reboot frames", (folder / lava.MODULE_LOG).read_text()).group(1))


def test_the_guides_jobs_run_on_emulated_boards(tmp_path):
    """The guide's commands as they stand, from a folder of their own: one
    board, a silent module (the two at once), then three boards at once."""
    lava_run_ready()
    one, silent, many = shell_blocks(GUIDE)[:3]
    (tmp_path / "scripts").symlink_to(builds.SOURCE_DIR / "scripts")

    def run(block):
        return subprocess.Popen(["bash", "-e", "-c", block], cwd=tmp_path, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    try:
        for started in [[run(one), run(silent)], [run(many)]]:
            for block in started:
                said, _ = block.communicate(timeout=900)
                assert block.returncode == 0, said
        # LAVA's verdicts: the job complete, each case as the module made it.
        assert cases_of(tmp_path / "vexpress-a9.log") == ("pass", ANSWERED)
        assert cases_of(tmp_path / "silent.log") == ("pass", UNANSWERED)
        assert cases_of(tmp_path / "board1.log") == ("pass", ANSWERED)
        assert cases_of(tmp_path / "board2.log") == ("pass", ANSWERED)
        assert cases_of(tmp_path / "board3.log") == ("pass", TALKED)
        # Each job's board, and its module, its own: a frame that reached
        # another board's module would show there.
        assert [frames_received(tmp_path / f) for f in ("lava-vexpress-a9", "lava-silent", "board1", "board2")] \
            == [1, 3, 1, 1]
        assert frames_received(tmp_path / "board3") in (1, 2)    # a line a second may fall after a reply wait
        for board in ("board1", "board2", "board3"):
            log = (tmp_path / f"{board}.log").read_text()
            others = {"board1", "board2", "board3"} - {board}
            assert f"{tmp_path}/{board}/kernel" in log and not any(f"{tmp_path}/{o}/" in log for o in others)
            assert (tmp_path / f"{board}.results").read_text().splitlines()[-1] == "job pass"
    finally:
        leftover = subprocess.run(["pgrep", "-f", str(tmp_path)], capture_output=True, text=True).stdout.split()
        for pid in leftover:
            subprocess.run(["kill", "-9", pid])
    assert leftover == [], "the jobs left processes behind"


# The guide's lab: its server, worker and folders, on this machine.
LAB_URL = "http://lava.example.org/"
LAB_FOLDERS = "/srv/lava"
SILENT_AND_QUIET = {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "pass"}


def test_a_lab_server_runs_each_board_on_its_own_device(tmp_path):
    """The guide's commands for a lab with a server, as they stand but for
    the server's address, the folders' place and the names (a run's own):
    lava-server, its scheduler and a worker started from Debian's
    packages; three boards' jobs at once, each on its own device with its
    own module, read back through the server; and beside them a job whose
    module cannot start, which must end Incomplete."""
    why = lava_server.missing()
    if why:
        pytest.skip(why)
    server_block, worker_block, boards_block = shell_blocks(GUIDE)[3:6]
    srv = tmp_path / "srv"
    srv.mkdir()
    (tmp_path / "scripts").symlink_to(builds.SOURCE_DIR / "scripts")
    with lava_server.LavaServer(tmp_path) as server:
        def ours(block):
            block = block.replace(LAB_URL, server.url).replace(LAB_FOLDERS, str(srv))
            return re.sub(r"\b(worker1|board\d)\b", lambda found: server.name(found.group(1)), block)

        def run(block):
            done = subprocess.run(["bash", "-e", "-c", ours(block)], cwd=tmp_path, env=server.env,
                                  capture_output=True, text=True, timeout=900)
            assert done.returncode == 0, done.stdout + done.stderr
            return done.stdout

        if re.search(r"^\* qemu ", server.manage("device-types", "list"), re.M):
            # A database that has it from an earlier run here: added once.
            server_block = server_block.replace("lava-server manage device-types add qemu\n", "")
        run(server_block)
        assert (tmp_path / f"{server.name('worker1')}.token").stat().st_mode & 0o077 == 0
        server.spawn(["bash", "-e", "-c", ours(worker_block)], "worker.log")
        deadline = time.monotonic() + 60
        while "state       : Online" not in server.lavacli("workers", "show", server.name("worker1")):
            assert time.monotonic() < deadline, "the worker did not come online: " + \
                Path("/var/log/lava-dispatcher/lava-worker.log").read_text()[-1500:]
            time.sleep(1)
        # A board whose module cannot start: its job ends Incomplete.
        broken = server.name("board9")
        subprocess.run([str(builds.SOURCE_DIR / "scripts" / "lava"), "export", "--machine", "vexpress-a9", "--device",
                        broken, str(srv / "board9")], check=True, capture_output=True, timeout=300)
        (srv / "board9" / lava.MODULE_SIM).write_text("#!/bin/sh\necho 'module: cannot open the line' >&2\nexit 1\n")
        server.lavacli("devices", "add", broken, "--type", "qemu", "--worker", server.name("worker1"))
        server.lavacli("devices", "dict", "set", broken, str(srv / "board9" / lava.DEVICE_DICTIONARY))
        server.lavacli("tags", "add", broken)
        server.lavacli("devices", "tags", "add", broken, broken)
        broken_job = server.lavacli("jobs", "submit", str(srv / "board9" / lava.JOB)).strip()
        run(boards_block)
        server.lavacli("jobs", "wait", broken_job)

        def shown(job):
            return yaml.safe_load(server.lavacli("jobs", "show", "--yaml", job))

        assert shown(broken_job)["health"] == "Incomplete"
        expected = {"board1": ("pass", ANSWERED), "board2": ("pass", SILENT_AND_QUIET),
                    "board3": ("pass", UNANSWERED)}
        for board, verdicts in expected.items():
            job = (tmp_path / f"{server.name(board)}.job").read_text().strip()
            assert (shown(job)["health"], shown(job)["device"]) == ("Complete", server.name(board))
            assert cases_of(tmp_path / f"{server.name(board)}.log") == verdicts
        # Each module heard its own board's frames alone.
        assert [frames_received(srv / server.name(board)) for board in expected] == [1, 3, 3]
