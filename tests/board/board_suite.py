"""The board cases under pytest, as a plugin board_test.py loads (so that
plain pytest at the project's root runs the tool's own tests, not the
board's): the board's options, one board for the
whole session (booted or reached, logged into and installed once, and
booted again or power cycled when it stops answering), a test per case
and build, a line per case, and the exit statuses board_test.py lists.

A case is a plain test function; its fixtures give it the board. A case
whose board was lost in it runs again on the board brought up again, as
rerun plugins run a test again; a fixture that cannot give it a board is
pytest's own error on that case, in pytest's own JUnit file. What pytest
never reports itself (the case a stop came in, the cases an interrupted
run did not reach, a run in which no case applied) is reported to it as
each case's own report before it writes the file.

Until then the file is written again as each case ends: every case that
ended with its verdict, every other one an error that says it did not
finish, so that a run killed at any moment keeps what it proved and never
reads as passed."""

import argparse
import inspect
import os
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Callable, ContextManager, Dict, List, Optional, Set

import pytest
# How a test is run again in place (pytest-rerunfailures does the same).
from _pytest.runner import runtestprotocol
# pytest's own JUnit writer, asked for what it has so far as cases end.
from _pytest.junitxml import LogXML, mangle_test_address, xml_key
from _pytest.reports import TestReport

from boardlab import bringup, builds, host, options, present
from boardlab.facts import Origin
from boardlab.plan import INSTALLED, plan
from boardlab.board import Board
from boardlab.description import BoardDescription
from boardlab.errors import BoardError, LabUnavailable, UsageError
from board_cases import BOARD_CASE, USER_IN_DIALOUT, BuildOnBoard, Checks, cases_of

# A board that could not be had, or no chosen case that applies: neither
# is a verdict on the programs.
EXIT_LAB, EXIT_NONE_RAN, EXIT_INTERRUPTED = 3, 5, 130

# What the board cases take besides the board's options.
CASE_OPTIONS = [
    ("--case", dict(action="append", metavar="NAME",
                    help="run only this case, with every build it runs with (repeatable; --list-cases names them)")),
    ("--build-dir", dict(default=str(builds.SOURCE_DIR / "build" / "host"),
                         help="host build directory (for the board cache; default build/host)")),
    ("--module-sim", dict(help="path of jixin_module_sim (default: the host build's)")),
    ("--prebuilt", dict(action="store_true",
                        help="build nothing: the programs and images are there (as CTest runs it)")),
]
LAB = pytest.StashKey["Lab"]()
LAB_FAILURE = pytest.StashKey[LabUnavailable]()   # the lab could not give the board
# The board the entry point described and checked, when it did: the suite
# takes it as it is, rather than describing (and checking) it again.
DESCRIBED: Optional[BoardDescription] = None
# The cases set the module line as they need it: over raw TCP they cannot.
RAW_TCP_ADVICE = ("the cases at other settings will fail: serve the line over RFC 2217 (rfc2217://) so that they "
                  "can be set, or leave those cases out with -k")


def pytest_addoption(parser):
    group = parser.getgroup("board", "the board")
    for option, settings in options.BOARD_OPTIONS + options.SUITE_OPTIONS + CASE_OPTIONS:
        group.addoption(option, **settings)


def lab_of(config) -> "Lab":
    """The session's board, made at the first case collected. From then
    on SIGTERM and SIGHUP stop the run as Ctrl-C does."""
    if LAB not in config.stash:
        present.say_on_terminal(steps=config.option.steps)
        # Run by pytest with labgrid's plugin (pytest -p board_suite
        # --lg-env FILE): labgrid's environment is the board.
        lg_env = getattr(config.option, "lg_env", None) or os.environ.get("LG_ENV")
        if DESCRIBED is None and lg_env and not (config.option.labgrid_env or config.option.board):
            config.option.labgrid_env = lg_env
        try:
            config.stash[LAB] = Lab(DESCRIBED or options.describe(config.option), config.option)
        except UsageError as error:
            raise pytest.UsageError(str(error)) from None
        except LabUnavailable as error:
            # The lab's failure, as board_test.py says it: one line, and
            # the run an error in the JUnit file (pytest_sessionfinish).
            print(f"board: {error}", file=sys.stderr, flush=True)
            config.stash[LAB_FAILURE] = error
            _name_suite(config, error.board)
            pytest.exit("the lab could not give the board", returncode=EXIT_LAB)
        config.stash[LAB].stops.install()
        _name_suite(config, config.stash[LAB].plan.name)
    return config.stash[LAB]


@pytest.hookimpl(tryfirst=True)
def pytest_collection(session):
    # The board described before the cases are collected: a lab that
    # cannot give it ends the run there, as the lab's failure.
    lab_of(session.config)


def _name_suite(config, board: str) -> None:
    """pytest's JUnit suite named after the board, unless the run named it
    itself (junit_suite_name)."""
    xml: Optional[LogXML] = config.stash.get(xml_key, None)
    if xml is not None and board and config.getini("junit_suite_name") == "pytest":
        xml.suite_name = board


NOT_FINISHED = "not finished: the run ended before this case did (killed, or its machine lost)"


def write_so_far(config, items) -> None:
    """The JUnit file as it stands: pytest's testcase for each case that
    ended, and an error for each of `items` that did not. Written whole
    and then renamed, so that a kill at any moment leaves one file or the
    other."""
    xml: Optional[LogXML] = config.stash.get(xml_key, None)
    if xml is None or LAB not in config.stash:
        return
    ended = config.stash[LAB].reported
    suite = ElementTree.Element("testsuite", name=xml.suite_name)
    for reporter in xml.node_reporters_ordered:
        suite.append(reporter.to_xml())
    for item in items:
        if item.nodeid not in ended:
            names = mangle_test_address(item.nodeid)
            case = ElementTree.SubElement(suite, "testcase", classname=".".join(names[:-1]), name=names[-1],
                                          time="0")
            ElementTree.SubElement(case, "error", message=NOT_FINISHED).text = NOT_FINISHED
    write_junit(Path(xml.logfile), suite)


def write_junit(path: Path, suite: ElementTree.Element) -> None:
    """Writes the JUnit file of `suite`, its counts from its testcases."""
    cases = list(suite.iter("testcase"))
    for verdict, count in (("error", "errors"), ("failure", "failures"), ("skipped", "skipped")):
        suite.set(count, str(sum(1 for case in cases if case.find(verdict) is not None)))
    suite.set("tests", str(len(cases)))
    suites = ElementTree.Element("testsuites")
    suites.append(suite)
    path.parent.mkdir(parents=True, exist_ok=True)
    part = path.with_name(f".{path.name}.{os.getpid()}")
    # Its owner's alone; a name someone left there (a link) is not
    # written through but replaced.
    part.unlink(missing_ok=True)
    with os.fdopen(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600),
                   "wb") as out:
        ElementTree.ElementTree(suites).write(out, encoding="utf-8", xml_declaration=True)
    os.replace(part, path)


def pytest_collection_finish(session):
    write_so_far(session.config, session.items)


def pytest_generate_tests(metafunc):
    cases = cases_of(metafunc.definition.iter_markers(BOARD_CASE))
    if not cases:
        return
    plan = lab_of(metafunc.config).plan
    names = ["build", "case"] + [name for name in inspect.signature(metafunc.function).parameters
                                 if name not in ("tested", "checks")]
    params = []
    for case in cases:
        extra = tuple("-".join(map(str, param)) for param in case.params)
        needs = case.needs.missing(plan)
        if needs:
            params.append(pytest.param(None, case, *case.params, id="-".join(("none",) + extra),
                                       marks=pytest.mark.skip(reason=f"not run: it needs {needs}")))
            continue
        params += [pytest.param(build, case, *case.params, id="-".join((build,) + extra))
                   for build in case.runs(plan)]
    metafunc.parametrize(names, params)


def pytest_collection_modifyitems(session, config, items):
    """The cases in the order a board takes them (each build in turn, a
    package's installation first and its removal last), and only those
    chosen with --case."""
    order = {}
    for item in items:
        case = _case_of(item)
        if case is None:
            continue
        plan = lab_of(config).plan
        build = item.callspec.params["build"]
        builds_in_order = plan.facts.builds + list(plan.facts.sigill_builds)
        # Cases that do not apply are said last, in the catalogue's order.
        order[item] = (case.order, builds_in_order.index(build)) if build in builds_in_order else (3, 0)
        item.user_properties += [("board", plan.name), ("case", case.name), ("build", build or "none")]
    items.sort(key=lambda item: order.get(item, (1, 0)))
    chosen = config.option.case
    if chosen:
        kept = [item for item in items if _case_of(item) is None or _case_of(item).name in chosen]
        dropped = [item for item in items if item not in kept]
        if dropped:
            config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def _case_of(item):
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("case") if callspec else None


@pytest.fixture
def tested(request, build, case):
    """The build's programs on the session's board, reached (booted,
    logged into, installed) before the first case's clock starts; on a
    packaged board, logged into as the case's user."""
    lab = lab_of(request.config)
    board = lab.board(request.node.nodeid)
    if lab.plan.packaged:
        try:
            board.login_as(case.user or USER_IN_DIALOUT)
        except BoardError as error:
            if lab.session.is_lost(board, error):
                raise    # run again on the board brought up again
            pytest.fail(str(error), pytrace=False)
    # The programs the tool sent say which build they are.
    first = board.facts.programs[board.builds[0]]
    if build == INSTALLED and first.origin is Origin.SENT and ("installed build", first.build) not in \
            request.node.user_properties:
        request.node.user_properties.append(("installed build", first.build))
        lab.sent_build = first.build
    # Which file each program is, and which build, as the board's PATH
    # finds them (a case of another build runs that build's own).
    for found in board.program_files:
        if build in (INSTALLED, found.build, None) and (found.program, str(found)) not in \
                request.node.user_properties:
            request.node.user_properties.append((found.program, str(found)))
    return BuildOnBoard(board, build, lab.plan.facts.port)


@pytest.fixture
def checks(request):
    def figure(text):
        print(f"    figure: {text}", flush=True)
        request.node.user_properties.append(("figure", text))
    return Checks(figure)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """A case runs as any test does; one whose board was lost in it runs
    again once the board is brought up again, or, when it cannot be, its
    run again errors in its setup with why. Only the last run is
    reported."""
    case = _case_of(item)
    if case is None:
        return None
    lab = lab_of(item.config)
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    while True:
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
        lost = lab.losses.pop(item.nodeid, None)
        if lost is None:
            break
        print(f"STOP [{shown_build(item.user_properties)}] {case.name}: {lost}", flush=True)
        lab.recover(lost, item.nodeid, case.name)
    if any(report.when == "call" and not report.skipped for report in reports):
        lab.ran += 1
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    write_so_far(item.config, item.session.items)
    return True


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A case's verdict, as soft-assertion plugins give it: every failure
    its checks collected (and the error that ended it early), with the
    console's last words. A board lost in it is noted for its run again."""
    outcome = yield
    if _case_of(item) is None or call.when == "teardown":
        return
    lab = lab_of(item.config)
    board = lab.session.current
    error = call.excinfo.value if call.excinfo and isinstance(call.excinfo.value, BoardError) else None
    if error is not None and board is not None and lab.session.is_lost(board, error):
        lab.losses[item.nodeid] = error
        return
    if call.when != "call" or (call.excinfo is not None and error is None) or board is None:
        return
    failures = item.funcargs["checks"].failures + ([str(error)] if error else [])
    if failures:
        report = outcome.get_result()
        report.outcome = "failed"
        report.longrepr = "\n".join(failures + [f"the console's last words: {board.last_output()}"])


class Lab:
    """The session's board (a bringup.Session: opened at the first case
    that needs it, brought up again when it is lost, as long as it can be)
    and what the run makes of it: each lab's error on the case it stopped,
    and every case left not run, with why, once it cannot be had."""

    def __init__(self, described: BoardDescription, run: Optional[argparse.Namespace] = None,
                 open_board: Optional[Callable[[bool], ContextManager[Board]]] = None, reboots: Optional[int] = None):
        """`run`: how the suite runs (its build folder, its simulated
        module, whether the programs are built)."""
        self.described = described
        self.run = run
        self.plan = plan(described)
        self.session = bringup.Session(open_board or self._open_described,
                                       described.reboots if reboots is None else reboots, shown=self._shown)
        self.ran = 0                         # cases that ran to a verdict
        # The error that lost the board in a case, until the case runs again.
        self.losses: Dict[str, BoardError] = {}
        # The case the board was lost in, when it could not be brought up
        # again: the lab's error its run again gives.
        self.stopped: Dict[str, str] = {}
        self.running: Optional[str] = None   # the test id of the case under way
        self.sent_build: Optional[str] = None   # the build the tool sent, once it has
        self.reported: Set[str] = set()      # test ids with a result
        self.stops = host.StopSignals()     # installed for a run of the suite (lab_of)
        self.uncollected = False            # cases that could not be collected ended the run

    @property
    def lost(self) -> Optional[str]:
        """Why the board cannot be had any more."""
        return self.session.lost

    def _open_described(self, after_loss):
        run = self.run
        assert run is not None, "a lab made without its run's options is given open_board"
        module_sim = run.module_sim or builds.host_module_sim(run.build_dir)
        return bringup.open_board(self.described, module_sim, run.build_dir, build_first=not run.prebuilt,
                                  after_loss=after_loss, install_missing=not self.plan.packaged,
                                  raw_tcp_advice=RAW_TCP_ADVICE)

    @staticmethod
    def _shown(board: Board, after_loss: bool) -> None:
        if after_loss:
            print(f"{board.name} booted again after it stopped answering", flush=True)
        else:
            print(f"{board.name} {present.describe(board)}", flush=True)

    def board(self, nodeid: str) -> Board:
        """The board for the case `nodeid`. A case left once it cannot be
        had is not run; the case that found so carries the lab's error."""
        if nodeid in self.stopped:
            pytest.fail(self.stopped[nodeid], pytrace=False)
        if self.lost:
            pytest.skip(f"not run: {self.lost}")
        try:
            return self.session.board()
        except BoardError as error:
            print(f"board: {error}", file=sys.stderr, flush=True)
        pytest.fail(str(self.lost), pytrace=False)

    def recover(self, error: BoardError, nodeid: str, during: str) -> None:
        """After the board was lost by `error` in the case `nodeid`
        (`during` names it): brought up again, or, when it cannot be, the
        case's run again is to say why."""
        try:
            self.session.recover(error, during)
        except BoardError as why:
            if why.__cause__ is not None:
                print(f"board: {why.__cause__}", file=sys.stderr, flush=True)
            self.stopped[nodeid] = str(why)

    def close(self):
        self.session.close()


def interrupted(stop: str) -> str:
    """The error on the case a stop (Ctrl-C, SIGTERM, SIGHUP) came in."""
    return f"interrupted ({stop}): the run stopped here"


def pytest_keyboard_interrupt(excinfo):
    lab = _lab()
    if lab is None:
        return
    if excinfo.errisinstance(pytest.Session.Interrupted) and lab.stops.first is None:
        # pytest's own way to end a run whose cases could not be collected:
        # no stop.
        lab.uncollected = True
        return
    # Said at once: leaving the board (ending its command, removing the
    # session's files, powering an emulated one off) takes a few seconds.
    print(f"board: interrupted ({lab.stops.name()}): leaving the board as it was ...", file=sys.stderr,
          flush=True)


# The session's configuration, for the hooks that are not given it.
_CONFIG: List[pytest.Config] = []


def pytest_configure(config):
    _CONFIG.append(config)
    config.addinivalue_line("markers", f"{BOARD_CASE}(*cases): the board cases (board_cases.Case) a test runs as")


def _lab() -> Optional["Lab"]:
    return _CONFIG[-1].stash.get(LAB, None) if _CONFIG else None


def pytest_runtest_logstart(nodeid, location):
    lab = _lab()
    if lab:
        lab.running = nodeid


def pytest_runtest_logfinish(nodeid, location):
    lab = _lab()
    if lab:
        lab.running = None


# Our own lines for each case, in place of pytest's dots.
def pytest_report_teststatus(report, config):
    if not _board_case(report):
        return None
    if report.when == "call" or report.skipped:
        return report.outcome, "", report.outcome.upper()
    if report.failed:
        return "error", "", "ERROR"
    return None


def shown_build(user_properties) -> str:
    """The build a case's lines name: for the programs the tool sent, the
    build it sent, once it is known, for every line of every case alike."""
    properties = dict(user_properties)
    lab = _lab()
    sent = lab.sent_build if lab and properties.get("build") == INSTALLED else None
    return properties.get("installed build") or sent or properties.get("build")


def _board_case(report):
    # A collection's report has no properties: it is no case.
    return dict(getattr(report, "user_properties", ())).get("case")


def pytest_runtest_logreport(report):
    lab = _lab()
    if lab:
        lab.reported.add(report.nodeid)
    name = _board_case(report)
    if name is None:
        return
    build = shown_build(report.user_properties)
    message = str(report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr or "")
    lines = []
    if report.skipped:
        lines.append(f"skip [{build}] {name}: {message.removeprefix('Skipped: ')}")
    elif report.when == "call":
        lines.append(f"{'ok  ' if report.passed else 'FAIL'} [{build}] {name} ({report.duration:.1f} s)")
        lines += [f"    {line}" for line in message.splitlines()]
    elif report.failed:
        lines.append(f"ERROR [{build}] {name}: {message}")
    if lines:
        print("\n".join(lines), flush=True)


@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish(session, exitstatus):
    """Powers the board off, says what the run means for a lab, and
    reports what pytest never reports itself, before its JUnit writer
    writes the file."""
    failure = session.config.stash.get(LAB_FAILURE, None)
    if failure is not None:
        session.ihook.pytest_runtest_logreport(report=TestReport(
            RUN_NODEID, (RUN_NODEID.split("::")[0], None, RUN), {}, "failed", str(failure), "setup"))
    lab = session.config.stash.get(LAB, None)
    if lab is None:
        return
    try:
        lab.close()
    except KeyboardInterrupt:
        # A stop while the board was being left: it is left as far as it got.
        exitstatus = pytest.ExitCode.INTERRUPTED
    if exitstatus == pytest.ExitCode.INTERRUPTED and lab.uncollected:
        # Cases that cannot even be collected are the suite's failure.
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    elif exitstatus == pytest.ExitCode.INTERRUPTED:
        # The case under way (the board being made ready, or a case's
        # own run) carries the interruption; every case after it is in
        # the report as not run.
        stop = lab.stops.name()
        # Cases that cannot even be collected are the suite's failure.
        session.exitstatus = (pytest.ExitCode.TESTS_FAILED if session.testsfailed else
                              lab.stops.status or EXIT_INTERRUPTED)
        unreported = [item for item in session.items if item.nodeid not in lab.reported]
        running = [item for item in unreported if item.nodeid == lab.running]
        # A case that does not apply to the board says why, as it would have.
        applies = [item for item in unreported if item.get_closest_marker("skip") is None]
        first = (running or applies)[:1]
        for item in unreported:
            if item in first:
                _report(item, "failed", interrupted(stop))
            elif item.get_closest_marker("skip") is not None:
                _report(item, "skipped", item.get_closest_marker("skip").kwargs.get("reason", ""))
            else:
                _report(item, "skipped", f"not run: the run was stopped ({stop}) before it")
        # pytest closes with where the interrupt landed (a line of the
        # tool's or of Python's threading): our words in its place.
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        said = getattr(reporter, "_keyboardinterrupt_memo", None)
        if getattr(said, "reprcrash", None) is not None:
            said.reprcrash.message = f"stopped ({stop}): the board was left as it was found"
    elif lab.lost:
        session.exitstatus = EXIT_LAB
    elif exitstatus == pytest.ExitCode.OK and lab.ran == 0 and not session.config.option.collectonly:
        print("board: no chosen case ran: none applies to this board", file=sys.stderr, flush=True)
        # A CI that gates on the JUnit file must not pass a run that
        # tested nothing: the run itself is an error there.
        if session.items:
            _report(session.items[0], "failed", NONE_RAN, name=RUN)
        session.exitstatus = EXIT_NONE_RAN


NONE_RAN = "no chosen case ran: none applies to this board"
RUN = "run"    # the test that stands for the run as a whole
# ... beside the cases, as pytest names them from the project's root.
RUN_NODEID = f"{Path(__file__).with_name('board_cases.py').relative_to(builds.SOURCE_DIR).as_posix()}::{RUN}"


def _report(item, outcome: str, message: str, name: Optional[str] = None) -> None:
    """Reports `item` (or, with `name`, a test of that name beside it) as
    an error or skipped with `message`, as pytest would have: its JUnit
    writer and its summary see it as any other case's."""
    nodeid, location = item.nodeid, item.location
    properties = item.user_properties
    if name is not None:
        nodeid, location, properties = f"{item.nodeid.split('::')[0]}::{name}", (location[0], None, name), []
    longrepr = (str(location[0]), location[1] or 0, f"Skipped: {message}") if outcome == "skipped" else message
    item.ihook.pytest_runtest_logreport(report=TestReport(nodeid, location, {}, outcome, longrepr, "setup",
                                                          user_properties=properties))
