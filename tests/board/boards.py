"""Opens the board a command line names: an emulated machine (--machine), or
a real board on two serial lines (--console, --module-line, --port).
scripts/board and board_test.py share these options."""

import contextlib

import emulated_board as eb
import serial_board as sb
from console import BoardError, parse_device

LINE_STATUS = {"answered": sb.QUERY_ANSWERED, "always-busy": sb.QUERY_ALWAYS_BUSY,
               "unsupported": sb.QUERY_UNSUPPORTED}


def add_options(parser):
    group = parser.add_argument_group("the board")
    group.add_argument("--machine", choices=sorted(eb.MACHINES),
                       help="boot this emulated machine (default vexpress-a9 when no --console is given)")
    group.add_argument("--console", metavar="DEV[:BAUD]",
                       help="a real board's console: the host's tty wired to it (default baud 115200)")
    group.add_argument("--module-line", metavar="DEV",
                       help="the host's end of the cable to the board's module port")
    group.add_argument("--port", metavar="DEV", help="the module port on the board, e.g. /dev/ttyS1")
    group.add_argument("--login", metavar="USER[:PASSWORD]", default="root",
                       help="answer a login prompt so (default root, no password)")
    group.add_argument("--loopback", action="store_true",
                       help="no module: a wire joins the port's TX to its RX")
    group.add_argument("--install", action="store_true",
                       help="send the programs over the console first (done anyway when the board has none)")
    group.add_argument("--build", choices=sorted(sb.BUILDS),
                       help="the build to install (default: from the board's uname -m)")
    group.add_argument("--install-dir", default=sb.DEFAULT_INSTALL_DIR, metavar="DIR",
                       help=f"where on the board (default {sb.DEFAULT_INSTALL_DIR})")
    group.add_argument("--driver", help="the kernel driver the port must be bound to, as sysfs names it")
    group.add_argument("--data-bits", default="7,8", metavar="LIST",
                       help="character sizes the port and the module line's adapter both take (default 7,8)")
    group.add_argument("--line-status", choices=sorted(LINE_STATUS), default="answered",
                       help="what the port's driver does with the transmitter-status query (default answered)")
    group.add_argument("--prompt-timeout", type=float, default=60.0, metavar="S",
                       help="seconds to wait for a shell prompt on a real board (default 60)")


def check_options(parser, args):
    if args.console:
        if args.machine:
            parser.error("give --machine or --console, not both")
        if not args.port:
            parser.error("--console needs --port, the module's port on the board")
        if not args.module_line and not args.loopback:
            parser.error("--console needs --module-line, or --loopback when a wire joins the port's TX to its RX")
        if args.module_line and args.loopback:
            parser.error("--loopback takes no --module-line: the wire is the module")
    else:
        if args.module_line or args.port:
            parser.error("--module-line and --port belong to a real board: give --console too")
        args.machine = args.machine or eb.DEFAULT_MACHINE


def host_module_sim():
    """The host build's simulated module, built when missing or stale."""
    sb.build_targets("host", ("jixin_module_sim",))
    return str(sb.SOURCE_DIR / "build" / "host" / "tests" / "jixin_module_sim")


def describe(board):
    """One line on what the board is and how it was reached."""
    parts = [f"port {board.port}", f"driver {board.driver or 'not given'}",
             f"transmitter-status query {board.line_status}"]
    if board.boot_seconds is not None:
        parts.insert(0, f"booted in {board.boot_seconds:.1f} s")
    if board.loopback:
        parts.append("a wire from TX to RX")
    return f"({'; '.join(parts)}; builds {', '.join(board.builds)})"


def _install(board, args, progress, build_first):
    build = args.build or board.pick_build()
    if build_first:
        sb.build_programs([build])
    took = board.install(build, args.install_dir, progress)
    print(f"board: installed the {build} build in {args.install_dir} ({took:.1f} s)", flush=True)


@contextlib.contextmanager
def open_board(args, module_sim, build_dir, progress=None, build_first=True):
    """Yields the Board the options name, its programs in place. With
    `build_first`, the programs it needs are built (or brought up to date)
    first; without, they must be there."""
    progress = progress or sb.ProgressBar()
    if args.machine:
        machine = eb.MACHINES[args.machine]
        if build_first:
            eb.build_machine_programs([machine])
        prepared = eb.prepare(build_dir, machine)
        with eb.booted(prepared, module_sim, loopback=args.loopback) as board:
            if args.install:
                _install(board, args, progress, build_first)
            yield board
        return
    path, baud = parse_device(args.console)
    user, _, password = args.login.partition(":")
    try:
        data_bits = tuple(int(b) for b in args.data_bits.split(","))
    except ValueError:
        raise BoardError(f"--data-bits takes a list such as 7,8, not {args.data_bits}") from None
    # Checked before the console is opened: a missing adapter is said at once.
    module = None if args.loopback else sb.HostModule(module_sim, args.module_line)
    with sb.reach(path, args.port, f"board on {path}", (lambda shell: module) if module else None, baud=baud, user=user,
                  password=password or None, prompt_timeout=args.prompt_timeout, programs={"installed": ""},
                  driver=args.driver, data_bits=data_bits, line_status=LINE_STATUS[args.line_status],
                  loopback=args.loopback) as board:
        if args.install or not board.has_programs_on_path():
            _install(board, args, progress, build_first)
        yield board
