"""LAVA: the test definition's verdicts, read from the programs' lines under
busybox's shell as a board runs it; every shipped job against LAVA's
strict schema; and the guide's commands, lava-run on exported vexpress-a9
and malta boards with the simulated module, each job's cases read from
LAVA's own results. The schema and the jobs need Debian's lava-dispatcher
(CI installs it); the jobs need the machines' images (board_test.py
--prepare) and root, as LAVA's dispatcher does."""

import os
import re
import shutil
import subprocess
import time

import pytest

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


def run_definition(tmp_path, module, reboot_says, watch_says):
    """The definition's steps as LAVA runs them (one script under set -e,
    its parameters first) under busybox's shell, the programs played by
    scripts that print what they are given to. Returns each case's result,
    and the arguments each program was run with."""
    busybox = shutil.which("busybox")
    if busybox is None:
        pytest.skip("busybox is not installed (scripts/setup installs it)")
    definition = yaml.safe_load(lava.DEFINITION.read_text())
    folder = tmp_path / "programs"
    folder.mkdir()
    for name, says in (("jixin_reboot", reboot_says), ("jixin_watch", watch_says)):
        (folder / f"{name}.says").write_text(says)
        script = folder / name
        script.write_text(f'#!/bin/sh\necho "$*" >> {folder}/{name}.ran\ncat {folder}/{name}.says\n')
        script.chmod(0o755)
    (folder / "lava-test-case").write_text(f'#!/bin/sh\necho "$1 $3" >> {tmp_path}/cases\n')
    (folder / "lava-test-case").chmod(0o755)
    params = {**definition["params"], "PORT": PORT, "MODULE": module, "PROGRAMS": str(folder)}
    script = "set -e\n" + "".join(f"{name}='{value}'\n" for name, value in params.items()) \
        + "\n".join(definition["run"]["steps"]) + "\n"
    subprocess.run([busybox, "sh", "-c", script], env={"PATH": f"{folder}:/usr/bin:/bin", "TMPDIR": str(tmp_path)},
                   cwd=tmp_path, check=True, timeout=30, stdout=subprocess.DEVNULL)
    cases = dict(line.split() for line in (tmp_path / "cases").read_text().splitlines())
    ran = {name: (folder / f"{name}.ran").read_text().splitlines() if (folder / f"{name}.ran").exists() else []
           for name in programs.PROGRAMS}
    return cases, ran


RAN = {"jixin-parameters": "pass", "jixin-reboot-runs": "pass"}


@pytest.mark.parametrize("module, reboot_says, watch_says, cases", [
    ("answers", SUCCESS, CAUGHT, {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-back": "pass"}),
    ("answers", "", CAUGHT, {**RAN, "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", SUCCESS, NOTHING, {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-back": "fail"}),
    # A dump without its verdict line is no catch.
    ("answers", SUCCESS, DUMP, {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-back": "fail"}),
    ("answers", programs.open_failed_line(PORT), CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", FAILED_SENDS, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    ("answers", programs.USAGE_LINE, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "fail", "jixin-watch-back": "skip"}),
    # Bytes after the frame but a failed send before: the reply counts.
    ("answers", programs.SEND_FAILED_LINE + SUCCESS, CAUGHT,
     {**RAN, "jixin-reboot-runs": "fail", "jixin-reboot-answered": "pass", "jixin-watch-back": "pass"}),
    ("silent", "", NOTHING, {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "pass"}),
    ("silent", SUCCESS, NOTHING, {**RAN, "jixin-reboot-unanswered": "fail", "jixin-watch-quiet": "pass"}),
    ("silent", "", CAUGHT, {**RAN, "jixin-reboot-unanswered": "pass", "jixin-watch-quiet": "fail"}),
    ("talks", SUCCESS, CAUGHT, {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-talk": "pass"}),
    ("talks", SUCCESS, NOTHING, {**RAN, "jixin-reboot-answered": "pass", "jixin-watch-talk": "fail"}),
    ("chatty", SUCCESS, CAUGHT, {**RAN, "jixin-parameters": "fail", "jixin-reboot-answered": "pass"}),
])
def test_each_case_is_read_from_the_programs_lines(tmp_path, module, reboot_says, watch_says, cases):
    found, ran = run_definition(tmp_path, module, reboot_says, watch_says)
    assert found == cases
    line = f"{PORT} 115200 8 0 0"
    assert ran["jixin_reboot"] == [line]
    # No watch where nothing was rebooted, nor for a MODULE it does not know.
    assert ran["jixin_watch"] == ([] if "jixin-watch-back" in cases and cases["jixin-watch-back"] == "skip"
                                  or module == "chatty" else [line])


def test_a_jobs_log_reads_as_lava_recorded_it():
    log = "\n".join([
        '{"dt": "t", "lvl": "info", "msg": "jixin-reboot-answered pass"}',
        '{"dt": "t", "lvl": "results", "msg": {"case": "validate", "definition": "lava", "result": "pass"}}',
        '{"dt": "t", "lvl": "results", "msg": {"case": "jixin-reboot-answered", "definition": "0_jixin-module", '
        '"endtc": ! "472", "result": "fail", "starttc": ! "472"}}',
        '{"dt": "t", "lvl": "results", "msg": {"case": "job", "definition": "lava", "result": "pass"}}',
    ])
    found = lava.results(log)
    assert found == lava.Results("pass", [{"definition": "0_jixin-module", "case": "jixin-reboot-answered",
                                           "result": "fail"}])
    assert not lava.passed(found)
    passing = lava.Results("pass", [{"definition": "d", "case": "c", "result": "pass"}])
    assert lava.passed(passing)
    # Green needs a passed case, and a job that passed.
    assert not lava.passed(lava.Results("pass", []))
    assert not lava.passed(lava.Results("pass", [{"definition": "d", "case": "c", "result": "skip"}]))
    assert not lava.passed(passing._replace(job="fail"))
    assert not lava.passed(passing._replace(job="missing"))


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
    found = lava.results("\n".join(results_line(*line) for line in lines))
    assert found == lava.Results(job, [dict(zip(("definition", "case", "result"), case)) for case in cases])
    assert lava.passed(found) == green


@pytest.mark.parametrize("name", lava.exportable())
def test_an_exported_job_waits_for_its_boards_prompts_and_finds_its_programs(tmp_path, name):
    machine = MACHINES[name]
    job = lava.job(machine, tmp_path, "answers", "answers")
    boot = next(action["boot"] for action in job["actions"] if "boot" in action)
    # Its getty's prompt to log in at, then root's shell in its home.
    assert (boot.get("auto_login", {}).get("login_prompt"), boot["prompts"]) == \
        (("login:", ["/root # "]) if machine.login else (None, ["/ # "]))
    params = next(action["test"] for action in job["actions"] if "test" in action)["definitions"][0][
        "repository"]["params"]
    folder = machine.facts().programs[machine.builds[0]].directory
    assert params["PROGRAMS"] == ("" if machine.programs_on_path else folder)


def test_every_shipped_job_passes_lavas_strict_schema(tmp_path):
    schemas = pytest.importorskip("lava_common.schemas")
    from lava_common.schemas import device as device_schema
    from lava_common.schemas.test.testdef import testdef
    from voluptuous import Schema

    Schema(testdef())(yaml.safe_load(lava.DEFINITION.read_text()))
    schemas.validate(yaml.safe_load(BOARD_JOB.read_text()), strict=True)
    for name in lava.exportable():
        machine = MACHINES[name]
        out = tmp_path / name
        files = lava.export(machine, out, builds.SOURCE_DIR / "build" / "host")
        assert sorted(files) == sorted([lava.KERNEL, lava.INITRAMFS, lava.DEVICE_DICTIONARY, lava.DEVICE, lava.JOB]
                                       + ([lava.DTB] if machine.dtb else []))
        schemas.validate(yaml.safe_load(files[lava.JOB].read_text()), strict=True)
        device = yaml.safe_load(files[lava.DEVICE].read_text())
        device_schema.validate(device)
        assert sorted(device["commands"]["users"]) == [f"jixin-module-{how}" for how in sorted(lava.BEHAVIOURS)]
        for module in lava.BEHAVIOURS:
            for expect in lava.BEHAVIOURS:
                schemas.validate(lava.job(machine, out.resolve(), module, expect), strict=True)


def test_the_device_commands_start_and_stop_the_module(tmp_path):
    """The module the user command starts outlives the command, is on the
    board's port, and ends at the undo, or by itself when the board's
    emulator ends."""
    import socket
    sim = builds.host_module_sim()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(tmp_path / lava.SOCKET))
    server.listen(1)
    try:
        subprocess.run([lava.DEBIAN_PYTHON, str(lava.SCRIPT), "module", "start", "--sim", sim, str(tmp_path),
                        "answers"], check=True, timeout=30)
        board, _ = server.accept()
        board.sendall(programs.REBOOT_FRAME)
        board.settimeout(5)
        assert board.recv(4) == b"0123"
        pid = int((tmp_path / lava.MODULE_PID).read_text())
        started = time.monotonic()
        subprocess.run([lava.DEBIAN_PYTHON, str(lava.SCRIPT), "module", "stop", str(tmp_path)], check=True,
                       timeout=30)
        assert not lava.running(pid) and time.monotonic() - started < 1.0
        assert not (tmp_path / lava.MODULE_PID).exists()
        assert "received 8 bytes, 1 reboot frames" in (tmp_path / lava.MODULE_LOG).read_text()
        board.close()

        subprocess.run([lava.DEBIAN_PYTHON, str(lava.SCRIPT), "module", "start", "--sim", sim, str(tmp_path),
                        "silent"], check=True, timeout=30)
        board, _ = server.accept()
        pid = int((tmp_path / lava.MODULE_PID).read_text())
        board.close()     # the emulator ended, its job killed before its undo
        deadline = time.monotonic() + 1.0
        while lava.running(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not lava.running(pid)
    finally:
        server.close()
        lava.stop_module(tmp_path)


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
    one, silent, many = shell_blocks(GUIDE)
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
