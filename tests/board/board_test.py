#!/usr/bin/env python3
"""End-to-end runs of both programs on a board, against the simulated
module on the board's module port. One boot, or one console session, serves
every case; pytest runs them (board_cases.py) and reports them.

  board_test.py [--machine NAME] [--install] [--loopback]     an emulated board (default vexpress-a9)
  board_test.py --console DEV[:BAUD] --module-line DEV --port DEV [--install] [--build NAME] ...
  board_test.py --console DEV[:BAUD] --loopback --port DEV ...  a wire from the port's TX to its RX
  board_test.py --console URL --module-line URL --port DEV ...  a board in a lab, through ser2net
  board_test.py --board FILE ...                    a board a lab describes in a file (docs/lab.md)
  board_test.py ... --case NAME [--case NAME ...]   only these cases (--list-cases names them)
  board_test.py ... --junit-xml FILE                the results for a lab's CI, as JUnit XML
  board_test.py --prepare      build and cache every emulated machine's images
  board_test.py --list         the emulated machines, one a line

pytest's own options pass through (-k EXPRESSION, -x, --lf, -v, ...).

The board's first build runs every case that applies to the board; its
other builds run the cases that show the code works on that core and
kernel (the transmitter-status query, the timed reads, the settings);
builds the core cannot run must die with SIGILL. A case that needs what
the board has not is reported as not run, with what it needs.

Exit status:
  0  every chosen case passed
  1  a case failed
  2  the command line was wrong
  3  the board could not be reached, booted, logged into or installed, or
     stopped answering and could not be booted again: the lab's failure,
     not the programs' (one line says why)
  5  no chosen case ran: none of them applies to this board
  130, 143, 129  stopped by Ctrl-C, SIGTERM or SIGHUP (128 + the signal)
With --junit-xml, a lab's failure (3) is an error on the case it stopped
in (the first chosen case, when the board could not be reached; the test
named run, when a labgrid lab could not give the board at all), and so is
a stop; a run in which no chosen case applied is an error on a test named
run. Every chosen case is in the file, those not run skipped, with why.
The file is written again as each case ends, the cases still to end
errors that say they did not finish: a run killed at any moment leaves
every case it finished."""

import argparse
import io
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parents[1]), str(HERE)]
from boardlab import builds, images, interpreter, options, plan, present  # noqa: E402
from boardlab.errors import BoardFileError, LabUnavailable, UsageError  # noqa: E402
from boardlab.errors import BoardError  # noqa: E402
from boardlab.machines import MACHINES  # noqa: E402

CASES = HERE / "board_cases.py"
ALREADY_IMPORTED = "Module already imported so cannot be rewritten"   # pytest's words


def prepare_all(build_dir):
    """Builds every board build and caches every machine's images, so that
    the machines' runs can go in parallel without building anything. A
    machine whose images cannot be made is reported and left to fail its
    own test; the others go on."""
    images.build_machine_programs(MACHINES.values())
    for machine in MACHINES.values():
        try:
            images.prepare(build_dir, machine)
            if machine.userland == "debian":
                builds.packages(build_dir)
            print(f"prepared {machine.name}")
        except BoardError as error:
            print(f"board: {machine.name} cannot be prepared: {error}", file=sys.stderr)


def case_list():
    """Each case with what it needs and the emulated machines it runs on."""
    from board_cases import declared_cases
    plans = {name: plan.machine_plan(machine) for name, machine in MACHINES.items()}
    lines = []
    for case in declared_cases():
        on = [name for name, plan in plans.items() if case.needs.holds(plan) and case.runs(plan)]
        lines.append(f"{case.name}\n    needs {case.needs.what}; runs on {', '.join(on) or 'no emulated machine'}")
    return "\n".join(lines)


def cache_dir(build_dir, board_name):
    """pytest's cache for this board alone: --lf on one board does not run
    another's failures."""
    return Path(build_dir) / "board" / "pytest-cache" / re.sub(r"[^A-Za-z0-9._-]+", "_", board_name).strip("_")


class HeldErrors(io.TextIOBase):
    """Standard error held back until pytest has taken the command line:
    pytest says a wrong one with its usage and its own paths, which this
    command says in its own words instead. A pytest plugin: configuring
    the run releases it."""

    def __init__(self, stream):
        super().__init__()
        self.stream = stream
        self.held = []
        self.released = False

    def write(self, text):
        if self.released:
            return self.stream.write(text)
        self.held.append(text)
        return len(text)

    def flush(self):
        self.stream.flush()

    def release(self):
        """From now on everything goes through; what was held goes first."""
        if not self.released:
            self.released = True
            self.stream.write("".join(self.held))
            self.held.clear()

    def pytest_configure(self, config):
        self.release()

    def refusal(self):
        """pytest's words on what is wrong with the command line."""
        found = re.findall(r"error: (.*)", "".join(self.held))
        return found[-1].strip() if found else None


def abbreviated(rest, ours):
    """An option in what pytest gets that abbreviates one of `ours`: taken
    for ours by pytest, it would not be seen by our own checks."""
    for item in rest:
        name = item.split("=", 1)[0]
        # scripts/board's module options are said as unknown by pytest.
        if name.startswith("--") and len(name) >= 5 and name not in ours and name not in options.MODULE_OPTIONS:
            meant = [option for option in ours if option.startswith(name)]
            if meant:
                return f"unrecognized arguments: {name} (did you mean {' or '.join(meant)}?)"
    return None


def lab_failure_junit(path, suite_name, message):
    """The JUnit file of a run the lab could not give a board to: one error,
    on the test that stands for the run."""
    import board_suite
    from _pytest.junitxml import mangle_test_address
    suite = ElementTree.Element("testsuite", name=suite_name)
    # Named as the suite names it when pytest runs.
    classname = ".".join(mangle_test_address(board_suite.RUN_NODEID)[:-1])
    case = ElementTree.SubElement(suite, "testcase", classname=classname, name=board_suite.RUN, time="0")
    ElementTree.SubElement(case, "error", message=message).text = message
    board_suite.write_junit(Path(path), suite)


def labgrids_options(parser, rest, argv):
    """labgrid's environment and coordinator from its pytest plugin's
    options (--lg-env FILE, --lg-coordinator ADDRESS) or the environment's
    variable (LG_ENV), each None when not given; `rest` and `argv` without
    them, so that pytest (and labgrid's plugin in it) sees them no more."""
    found = {"--lg-env": None, "--lg-coordinator": None}
    kept_rest, kept_argv = [], []
    for words, kept in ((rest, kept_rest), (argv, kept_argv)):
        items = iter(words)
        for item in items:
            name, equals, value = item.partition("=")
            if name in found:
                found[name] = value if equals else next(items, None)
                if not found[name]:
                    parser.error(f"{name} needs a {'file' if name == '--lg-env' else 'coordinator address'}")
            else:
                kept.append(item)
    return found["--lg-env"] or os.environ.get("LG_ENV") or None, found["--lg-coordinator"], kept_rest, kept_argv


def main():
    interpreter.use_one_with("serial", "pytest")
    present.say_on_terminal()
    import pytest
    import board_suite
    from board_suite import CASE_OPTIONS
    # No abbreviations: --line must not be taken for --line-status.
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     allow_abbrev=False)
    parser.add_argument("--list", action="store_true", help="print the emulated machines' names and exit")
    parser.add_argument("--list-cases", action="store_true",
                        help="print each case, what it needs and the emulated machines it runs on, and exit")
    parser.add_argument("--prepare", action="store_true", help="build and cache every machine's images")
    parser.add_argument("--junit-xml", metavar="FILE", help="write each case's result to FILE as JUnit XML")
    options.add_options(parser, suite=True)
    for option, settings in CASE_OPTIONS:
        parser.add_argument(option, **settings)
    args, rest = parser.parse_known_args()
    # labgrid's own ways to give an environment, as its users type them:
    # taken as --labgrid-env, never passed over for the default board.
    lg_env, args.lg_coordinator, rest, pytest_args = labgrids_options(parser, rest, sys.argv[1:])
    if lg_env:
        if args.labgrid_env and args.labgrid_env != lg_env:
            parser.error(f"--labgrid-env {args.labgrid_env} and labgrid's environment {lg_env} (--lg-env or LG_ENV) "
                         "name two boards: give one")
        args.labgrid_env = lg_env
    ours = [option for option, _ in options.BOARD_OPTIONS + options.SUITE_OPTIONS + CASE_OPTIONS]
    wrong = abbreviated(rest, ours + ["--list", "--list-cases", "--prepare", "--junit-xml"])
    if wrong:
        parser.error(wrong)
    if args.list:
        print("\n".join(MACHINES))
        return 0
    if args.list_cases:
        print(case_list())
        return 0
    if args.prepare:
        try:
            prepare_all(args.build_dir)
        except BoardError as error:
            print(f"board: {error}", file=sys.stderr)
            return 1
        return 0
    try:
        # Checked once, here; the suite's plugin takes it as it is.
        board_suite.DESCRIBED = options.describe(args)
        board_name = plan.plan(board_suite.DESCRIBED).name
    except BoardFileError as error:
        # The file's mistake, in one line: the usage would not help.
        print(f"{parser.prog}: error: {error}", file=sys.stderr)
        return 2
    except LabUnavailable as error:
        # The lab's state, not the file's: its failure, in one line.
        print(f"board: {error}", file=sys.stderr)
        if args.junit_xml:
            lab_failure_junit(args.junit_xml, error.board or f"labgrid target {args.labgrid_role}", str(error))
        return 3
    except UsageError as error:
        parser.error(str(error))
    from board_cases import named
    unknown = sorted(name for name in args.case or () if named(name) is None)
    if unknown:
        parser.error(f"no case named {', '.join(map(repr, unknown))} (--list-cases lists them)")
    # Our lines for each case, and the board's own output as it comes;
    # pytest's cache beside the board's, out of the source tree.
    errors = HeldErrors(sys.stderr)
    sys.stderr = errors
    try:
        status = pytest.main([str(CASES), "-q", "-s", f"--rootdir={HERE.parents[1]}", "-o", "junit_family=xunit1",
                              "-o", "junit_duration_report=call",
                              "-o", f"cache_dir={cache_dir(args.build_dir, board_name)}",
                              # labgrid, which read the environment, is a plugin pytest would have imported
                              # itself to rewrite its asserts: it holds none of the cases'.
                              "-W", f"ignore:{ALREADY_IMPORTED}:pytest.PytestAssertRewriteWarning", *pytest_args],
                             plugins=[errors, board_suite])
    finally:
        sys.stderr = errors.stream
    if status == pytest.ExitCode.USAGE_ERROR and not errors.released and errors.refusal():
        parser.error(errors.refusal())
    errors.release()
    return 2 if status == pytest.ExitCode.USAGE_ERROR else int(status)


if __name__ == "__main__":
    sys.exit(main())
