"""From the options to a board ready for commands: an emulated machine
booted, or a real one reached on its lines (and power cycled when it
stopped answering), its module's port checked and its programs in
place."""

import argparse
import contextlib
import logging
import os
import time
from pathlib import Path
from typing import Iterator, List, Optional, Union

from . import builds, emulator, images
from .address import is_ssh, is_url, open_line, parse_console
from .board import Board, InstallProgress, Power, PowerCommand, held_port_message, reach
from .errors import BoardError
from .line import LineSettings
from .machines import MACHINES
from .module import RAW_TCP_ADVICE, HostModule, Module
from .options import login
from .plan import real_board_facts
from .present import ProgressBar
from .shell import Shell

log = logging.getLogger(__name__)

def _check_port(board: Board, args: argparse.Namespace) -> None:
    """Stops when the module's port is not on the board, or when another
    program there holds it: a getty or a modem manager answers or eats the
    module's bytes."""
    board.wait_for_port()
    if args.allow_held_port:
        return
    holders = board.port_holders()
    if holders:
        raise BoardError(held_port_message(board.facts.port, holders))


def _reach_lines(args: argparse.Namespace, path: str, baud: int, password: Optional[str], module_sim: Optional[str],
                 build_dir: Union[str, Path], raw_tcp_advice: str) -> Optional[HostModule]:
    """Opens the module line (None for a wire) before the console is
    reached, so that a missing adapter or an unreachable exporter is said
    at once; each line that cannot be had is named, in one line."""
    problems = {device: f"no such device on the host: {device}" for device in (path, args.module_line)
                if device and not is_url(device) and not os.path.exists(device)}
    module = None
    if not args.loopback and args.module_line not in problems:
        try:
            module = HostModule(module_sim or builds.host_module_sim(build_dir), args.module_line,
                                raw_tcp_advice=raw_tcp_advice)
        except BoardError as error:
            problems[args.module_line] = str(error)
    if problems and path not in problems:
        try:
            open_line(path, LineSettings(baud), exclusive=True, role="console", ssh_options=args.ssh_option,
                      password=password, ssh_config=args.ssh_config).close()
        except BoardError as error:
            problems[path] = str(error)
    if problems:
        if module:
            module.close()
        raise BoardError("; ".join(problems[device] for device in (path, args.module_line) if device in problems))
    return module


def _wait_for_ssh(url: str, options: List[str], password: Optional[str], seconds: float,
                  config: Optional[str] = None) -> None:
    """After a power cycle: waits until the board's SSH server answers."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            open_line(url, role="console", ssh_options=options, password=password, ssh_config=config).close()
            return
        except BoardError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(2.0)


def _make_ready(board: Board, args: argparse.Namespace, progress: InstallProgress, build_first: bool,
                install_missing: bool) -> None:
    """Checks the module's port, then puts the programs on a board that
    lacks them (or on any, with --install)."""
    _check_port(board, args)
    if args.install or (install_missing and not board.has_programs_on_path()):
        _install(board, args, progress, build_first)


def _install(board: Board, args: argparse.Namespace, progress: InstallProgress,
             build_first: bool) -> None:
    build = args.build or board.pick_build()
    if build_first:
        builds.build_programs([build])
    took = board.install(build, args.install_dir, progress)
    log.info(f"installed the {build} build in {args.install_dir} ({took:.1f} s)")


@contextlib.contextmanager
def open_board(args: argparse.Namespace, module_sim: Optional[str], build_dir: Union[str, Path],
               progress: Optional[InstallProgress] = None, build_first: bool = True,
               again: bool = False, install_missing: bool = True,
               raw_tcp_advice: str = RAW_TCP_ADVICE) -> Iterator[Board]:
    """Yields the Board the options name, its programs in place. With
    `build_first`, the programs it needs are built (or brought up to date)
    first; without, they must be there. `again` says the board stopped
    answering before: an emulated one boots anew, a real one is power
    cycled when the lab can. A board without the programs on its PATH gets
    them, unless not `install_missing` (its cases install a package)."""
    shown: InstallProgress = progress or ProgressBar()
    user, password = login(args)
    # A board booted again goes on in the same transcript.
    transcript = (args.console_log, again) if args.console_log else None
    if args.machine:
        machine = MACHINES[args.machine]
        if build_first:
            images.build_machine_programs([machine])
        prepared = images.prepare(build_dir, machine)
        sim = module_sim or builds.host_module_sim(build_dir)
        with contextlib.ExitStack() as turn:
            turn.enter_context(emulator.busy_start())
            with emulator.booted(prepared, sim, loopback=args.loopback, console_log=transcript, user=user,
                                 password=password) as board:
                if machine.userland == "debian":
                    board.facts.packages = builds.packages(build_dir, build=build_first)
                _make_ready(board, args, shown, build_first, install_missing)
                turn.close()
                yield board
        return
    path, baud = parse_console(args.console)
    facts = real_board_facts(args)
    if again:
        log.info(f"power cycling the board: {args.power_cycle}")
        power: Power = PowerCommand(args.power_cycle)
        power.cycle()
    module = _reach_lines(args, path, baud, password, module_sim, build_dir, raw_tcp_advice)

    def on_module_line(shell: Shell) -> Module:
        assert module is not None
        return module
    try:
        if again and is_ssh(path):
            _wait_for_ssh(path, args.ssh_option, password, args.prompt_timeout, args.ssh_config)
        with reach(path, facts, on_module_line if module else None, baud=baud, user=user, password=password,
                   prompt_timeout=args.prompt_timeout, console_log=transcript, ssh_options=args.ssh_option,
                   ssh_config=args.ssh_config) as board:
            _make_ready(board, args, shown, build_first, install_missing)
            yield board
    finally:
        if module:
            module.close()
