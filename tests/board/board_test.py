#!/usr/bin/env python3
"""End-to-end runs of both programs on a board, against the simulated
module on the board's module port. One boot, or one console session, serves
every case.

  board_test.py [--machine NAME] [--install] [--loopback]     an emulated board (default vexpress-a9)
  board_test.py --console DEV[:BAUD] --module-line DEV --port DEV [--install] [--build NAME] ...
  board_test.py --console DEV[:BAUD] --loopback --port DEV ...  a wire from the port's TX to its RX
  board_test.py --console URL --module-line URL --port DEV ...  a board in a lab, through ser2net
  board_test.py ... --case NAME [--case NAME ...]   only these cases (--list-cases names them)
  board_test.py --prepare      build and cache every emulated machine's images
  board_test.py --list         the emulated machines, one a line

The board's first build runs every case; its other builds run the cases
that show the code works on that core and kernel (the transmitter-status
query, the timed reads, the settings); builds the core cannot run must die
with SIGILL. What the driver does with the transmitter-status query
(--line-status) decides what jixin_reboot prints; on a USB port that can be
pulled out, the programs are shown to end at once when it is."""

import argparse
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from boardlab import builds, cli, images, interpreter  # noqa: E402
from boardlab.board import QUERY_ALWAYS_BUSY, QUERY_UNSUPPORTED, BoardSideReplug, Replug  # noqa: E402
from boardlab.errors import BoardError  # noqa: E402
from boardlab.machines import MACHINES  # noqa: E402
from boardlab.module import ModuleScript, line_for  # noqa: E402
from boardlab.line import LineSettings  # noqa: E402

FRAME = bytes([0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA])
USAGE = "Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]\n"
SEND_FAILED = "Uart send failed! return -1.\n"
CHECKING = "jixin checking ...\n"
MISSING_PORT = "/dev/ttyJIXIN9"
SIGILL_STATUS = 128 + 4
RAW_FLAGS = {"-icanon", "-echo", "-echoe", "-isig", "-opost", "-onlcr", "-ocrnl", "-onocr", "-onlret",
             "-icrnl", "-ixon", "-ixoff", "-istrip", "-inlcr", "-igncr", "-brkint",
             "cread", "clocal", "hupcl", "-crtscts"}
# The CPU time of the shell's children, which `times` prints last.
TIMES = re.compile(r"(\d+)m([\d.]+)s (\d+)m([\d.]+)s\n?$")
TIMED = "; s=$?; times >&2; exit $s"


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, expected):
        if got != expected:
            self.failures.append(f"{what}: got {got!r}, expected {expected!r}")

    def near(self, what, got, expected, early, late):
        if not expected - early <= got <= expected + late:
            self.failures.append(f"{what}: {got:.2f} s, expected {expected:.2f} s (-{early}/+{late})")

    def holds(self, what, condition):
        if not condition:
            self.failures.append(what)


def figure(text):
    print(f"    figure: {text}", flush=True)


class Target:
    """One build's programs on a board."""

    def __init__(self, board, build):
        self.board = board
        self.build = build
        self.port = board.port

    def program(self, name):
        directory = self.board.programs.get(self.build, "")
        return f"{directory}/{name}" if directory else name

    def run(self, program, args, script=None, line=None):
        """Runs a program with the module on the line (silent unless
        `script` says otherwise)."""
        return self.board.run(f"{self.program(program)} {args}", script or ModuleScript(), line=line)

    def stty_settings(self):
        """The flags and figures `stty -a` shows for the port, as a set of words."""
        result = self.board.run(f"stty -a -F {self.port}")
        return set(result.out.replace(";", " ").split())

    @property
    def queried(self):
        return self.board.line_status != QUERY_UNSUPPORTED

    # Times are taken as bytes reach the host, so each line's delay widens
    # the margins of what is timed over it (a network line's, say).
    def duration_margins(self, early, late):
        """For a run timed from sending the command to its end coming
        back: the console's delay, both ways."""
        return early, late + 2 * self.board.delay[1]

    def frame_margins(self, early, late):
        """For a run timed from a frame reaching the module to the end
        coming back over the console."""
        module, console = self.board.delay
        return early + module, late + console


def check_wire(t, c, r, expected):
    """What reached the module: a line that carried nothing is named as
    the wiring fault it most likely is."""
    module = t.board.module
    if module is None or t.board.loopback:
        return
    if expected and not r.module_bytes:
        c.holds(f"the module heard nothing on the module line {module.device}: check the wiring (the "
                "board's TX to the adapter's RX, its RX to the adapter's TX, and ground)", False)
    else:
        c.equal("bytes on the wire", r.module_bytes, expected)


def counted_success(out):
    """N from a lone "jixin reboot success N." line, else None."""
    match = re.fullmatch(r"jixin reboot success (\d+)\.\n", out)
    return int(match.group(1)) if match else None


def check_answered(t, c, r, answer=1):
    """jixin_reboot against a module that answers its frame with `answer`
    bytes: what it prints follows from the driver and the wiring."""
    if not t.queried:
        # No drain wait: every attempt fails, and no answer is awaited,
        # although the module got every frame.
        c.equal("stdout", r.out, SEND_FAILED * 3)
        check_wire(t, c, r, FRAME * 3)
    elif t.board.loopback:
        count = counted_success(r.out)
        c.holds(f"stdout {r.out!r}: its own frame read back, 1 to 8 bytes", count is not None and 1 <= count <= 8)
    else:
        c.equal("stdout", r.out, f"jixin reboot success {answer}.\n")
        check_wire(t, c, r, FRAME)


def case_reboot_answered(t, c):
    # One byte: the first read takes it and the second wait finds nothing, so
    # the reply wait runs its whole second.
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0", ModuleScript(answer=1))
    check_answered(t, c, r)
    c.equal("stderr", r.err, "")
    c.equal("status", r.status, 0)
    if not t.queried:
        c.near("duration: the throw-away step only", r.seconds, 3.0, *t.duration_margins(0.05, 0.6))
        if len(r.frame_times) == 3:
            c.holds(f"three frames at once ({r.frame_times[2] - r.frame_times[0]:.3f} s apart)",
                    r.frame_times[2] - r.frame_times[0] < 0.5)
            figure(f"three frames within {1000 * (r.frame_times[2] - r.frame_times[0]):.0f} ms, run {r.seconds:.2f} s")
    elif r.frame_times and not t.board.loopback:
        c.holds("one frame", len(r.frame_times) == 1)
        # From the frame reaching the module to the program's end: the reply
        # wait's second plus the console's report.
        reply_to_end = r.seconds - r.frame_times[0]
        c.near("frame to success line", reply_to_end, 1.0, *t.frame_margins(0.05, 0.6))
        figure(f"frame at {r.frame_times[0]:.3f} s, success line and exit {reply_to_end:.3f} s after it "
               f"(run {r.seconds:.3f} s)")


def case_reboot_long_answer(t, c):
    # The board's UART hands a reply over in pieces, so how many bytes
    # each of the reply wait's two reads takes depends on timing. Two reads
    # always take something from a 15-byte reply, never more than the buffer.
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0", ModuleScript(answer=15))
    count = counted_success(r.out)
    c.holds(f"stdout {r.out!r}: success with 2 to 10 bytes", count is not None and 2 <= count <= 10)
    c.equal("status", r.status, 0)
    check_wire(t, c, r, FRAME)
    if r.frame_times:
        c.holds(f"second read ends the wait early ({r.seconds - r.frame_times[0]:.2f} s after the frame)",
                r.seconds - r.frame_times[0] < 0.9 + t.frame_margins(0, 0)[1])


def case_reboot_silent(t, c):
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0")
    c.equal("stdout", r.out, "" if t.queried else SEND_FAILED * 3)
    c.equal("stderr", r.err, "")
    c.equal("status", r.status, 0)
    check_wire(t, c, r, FRAME * 3)
    if r.frame_times:
        # Timed from the first frame, so that the command's way to the
        # board and its start there, slow on a busy machine, do not count.
        c.holds(f"first frame after the throw-away step ({r.frame_times[0]:.2f} s)",
                r.frame_times[0] >= 2.95 - t.frame_margins(0, 0)[0])
        c.near("first frame to the end: a second's reply wait after each frame" if t.queried
               else "first frame to the end: none", r.seconds - r.frame_times[0], 3.0 if t.queried else 0.0,
               *t.frame_margins(0.1, 1.0))
    else:
        c.near("duration", r.seconds, 6.0 if t.queried else 3.0, *t.duration_margins(0.1, 1.0))


def case_drain_wait(t, c):
    # At 1200 baud the wait for the transmitter to drain is long enough to
    # see: a driver that reports it empty ends it when the frame has left;
    # one that never does holds send for its whole budget, 960 polls.
    r = t.run("jixin_reboot", f"{t.port} 1200 8 0 0", ModuleScript(answer=1))
    check_answered(t, c, r)
    if not r.frame_times:
        return
    reply_to_end = r.seconds - r.frame_times[0]
    if t.board.line_status == QUERY_ALWAYS_BUSY:
        budget = 1152000 // 1200 / 1000
        early, late = t.frame_margins(0.05, 0.6)
        c.holds(f"frame to end {reply_to_end:.2f} s: the whole drain budget ({budget:.2f} s) and then the "
                "reply wait's second", 1.0 + budget - early <= reply_to_end <= 1.0 + 2 * budget + late)
    else:
        c.near("frame to end: the reply wait's second only", reply_to_end, 1.0, *t.frame_margins(0.05, 0.6))
    figure(f"at 1200 baud, {reply_to_end:.3f} s from the frame to the end")


def case_watch_catches_bytes(t, c):
    # The window's two reads take the first byte and at least one more; the
    # third may or may not have arrived by the second read. The module's
    # clock starts as the board's shell starts the command, which then
    # spends 3 s on stale input and starts its windows 0.0 to 0.6 s later
    # (a reboot's first frame reaches the module 3.01 to 3.56 s after that
    # start, the latest with four emulated boards on two cores): 5.8 s is
    # inside the third window across that range.
    sent = b"\x55\xaa\x01"
    r = t.run("jixin_watch", f"{t.port} 115200 8 0 0", ModuleScript(sends=[(5.8, sent)]))
    caught = ["cmd Buffers: [ " + " ".join(f"0x{b:02x}" for b in sent[:n]) + " ]\n" for n in (2, 3)]
    c.holds(f"stdout {r.out!r}: two empty windows, then 2 or 3 of the bytes, then the verdict",
            r.out in [CHECKING * 2 + line + "jixin checking finish \n" for line in caught])
    c.equal("status", r.status, 0)
    check_wire(t, c, r, b"")


def case_usage(t, c):
    r = t.run("jixin_watch", "")
    c.equal("stdout", r.out, USAGE)
    c.equal("status", r.status, 255)


def case_missing_device(t, c):
    r = t.run("jixin_reboot", f"{MISSING_PORT} 9600 8 0 0")
    c.equal("stdout", r.out, f"Korbisk error,open uart[{MISSING_PORT}] failed!\n")
    c.equal("status", r.status, 0)


# (baud, data bits, parity code, stop-bit code): the settings a run leaves.
# Short characters only where the port's driver has them.
SETTINGS = [
    (9600, 7, 1, 2),
    (19200, 8, 2, 0),
    (4800, 7, 0, 2),
    (57600, 8, 1, 0),
    (2400, 8, 3, 2),
    (115200, 8, 0, 0),
    (1200, 5, 2, 2),
    (38400, 6, 1, 0),
]


def settings_case(baud, bits, parity, stop):
    def run(t, c):
        r = t.run("jixin_reboot", f"{t.port} {baud} {bits} {parity} {stop}", ModuleScript(answer=1))
        check_answered(t, c, r)
        c.equal("stderr", r.err, "")
        words = t.stty_settings()
        c.holds(f"speed {baud} in {sorted(words)}", f"{baud}" in words)
        c.holds(f"cs{bits}", f"cs{bits}" in words)
        c.holds("parenb" if parity in (1, 2) else "-parenb",
                ("parenb" if parity in (1, 2) else "-parenb") in words)
        if parity == 1:
            c.holds("parodd inpck -parmrk -ignpar", {"parodd", "inpck", "-parmrk", "-ignpar"} <= words)
        if parity == 2:
            c.holds("-parodd inpck", {"-parodd", "inpck"} <= words)
        if parity == 0:
            c.holds("-inpck", "-inpck" in words)
        c.holds("cstopb" if stop == 2 else "-cstopb", ("cstopb" if stop == 2 else "-cstopb") in words)
        c.holds(f"raw mode: missing {sorted(RAW_FLAGS - words)}", RAW_FLAGS <= words)
        c.holds("min = 0, time = 30", {"min", "=", "0", "time", "30"} <= words)
    return run


def case_rate_outside_table_keeps_speed(t, c):
    t.run("jixin_reboot", f"{t.port} 38400 8 0 0", ModuleScript(answer=1))
    r = t.run("jixin_reboot", f"{t.port} 600 8 0 0", ModuleScript(answer=1), line=line_for(38400, 8, 0, 0))
    check_answered(t, c, r)
    c.equal("stderr", r.err, "")
    c.holds("speed stays 38400", "38400" in t.stty_settings())


def case_refused_codes(t, c):
    # Refused parity and stop bits leave the port's own: make those the
    # module's first.
    t.board.run(f"stty -F {t.port} -parenb -cstopb")
    r = t.run("jixin_reboot", f"{t.port} 9600 8 9 3", ModuleScript(answer=1))
    c.equal("stderr", r.err, "Unsupported parity\nUnsupported stop bits(3)\n")
    check_answered(t, c, r)


def case_refused_data_bits(t, c):
    # A size the driver refuses: it keeps the old one, the C library's
    # tcsetattr reports the failure, and the run goes on.
    for bits in t.board.refused_data_bits:
        r = t.run("jixin_reboot", f"{t.port} 115200 {bits} 0 0", ModuleScript(answer=1), line=LineSettings())
        c.equal(f"stderr with {bits} data bits", r.err, "SetupSerial 3: Invalid argument\n")
        check_answered(t, c, r)
        c.holds(f"cs{bits} refused: the port keeps cs8", "cs8" in t.stty_settings())


def case_port_driver(t, c):
    # The driver these runs prove the programs on, as the kernel names it.
    tty = t.port.rsplit("/", 1)[-1]
    r = t.board.run(f"basename $(readlink /sys/class/tty/{tty}/device/driver)")
    if t.board.driver:
        c.equal("driver", r.out.strip(), t.board.driver)
    else:
        c.holds(f"no driver bound to {t.port}", r.status == 0 and r.out.strip())
        figure(f"{t.port} is driven by {r.out.strip()}")


def case_refused_by_the_core(t, c):
    r = t.run("jixin_watch", "")
    c.equal("status (killed by SIGILL)", r.status, SIGILL_STATUS)
    c.equal("stdout", r.out, "")


def children_cpu(err):
    """The program's own standard error, and its CPU seconds from `times`."""
    lines = err.splitlines(keepends=True)
    match = TIMES.match("".join(lines[-1:]))
    if len(lines) < 2 or not match:
        return err, None
    return "".join(lines[:-2]), float(match.group(2)) + float(match.group(4)) + 60 * (
        int(match.group(1)) + int(match.group(3)))


def check_hang_up_end(c, r, after, what, late=0.0):
    """A run whose port went away `after` seconds before its end, as the
    host saw it (`late`: the console's delay)."""
    err, cpu = children_cpu(r.err)
    c.equal("stderr", err, "")
    c.equal("status", r.status, 0)
    c.holds(f"{what} ended {after:.2f} s after the unplug, not within a second", after <= 1.0 + late)
    # Spinning on the hung-up line for the second before its end would
    # cost about that second.
    c.holds(f"the run used {cpu} s of CPU", cpu is not None and cpu < 0.3)
    figure(f"{what}: ended {1000 * after:.0f} ms after the unplug; the whole run used {cpu} s of CPU")


def replug_and_answer(t, c):
    """Plugs the device back and shows a new answered run on the same port."""
    plugged = t.board.replug.plug()
    appeared = t.board.wait_for_port()
    figure(f"{t.port} back {time.monotonic() - plugged:.2f} s after the plug (seen after {appeared:.2f} s)")
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0", ModuleScript(answer=1))
    check_answered(t, c, r)


def case_unplug_during_watch(t, c):
    # The kernel hangs the tty up: every window's read returns at once with
    # nothing, so the watch runs out its windows and says so.
    running = t.board.start(f"{t.program('jixin_watch')} {t.port} 115200 8 0 0{TIMED}", ModuleScript())
    time.sleep(max(0.0, running.pending.sent_at + 5.4 - time.monotonic()))
    unplugged = t.board.replug.unplug()
    r = t.board.finish(running, timeout=60)
    c.equal("stdout", r.out, CHECKING * 180 + "jixin checking outtime \n")
    check_hang_up_end(c, r, r.ended_at - unplugged, "watch", t.board.delay[1])
    replug_and_answer(t, c)


def case_unplug_during_reply_wait(t, c):
    # Unplugged a little after the first frame: the reply wait ends with
    # nothing, and each attempt left fails at once.
    running = t.board.start(f"{t.program('jixin_reboot')} {t.port} 115200 8 0 0{TIMED}", ModuleScript())
    frame = running.module.wait_frame(30)
    c.holds("the first frame never reached the module", frame is not None)
    if frame is None:
        t.board.finish(running)
        return
    time.sleep(max(0.0, frame + 0.3 - time.monotonic()))
    unplugged = t.board.replug.unplug()
    r = t.board.finish(running, timeout=60)
    c.equal("stdout", r.out, SEND_FAILED * 2)
    check_wire(t, c, r, FRAME)
    check_hang_up_end(c, r, r.ended_at - unplugged, "reboot", t.board.delay[1])
    replug_and_answer(t, c)


def case_gadget_removed_during_watch(t, c):
    # Removing the gadget hangs the host's end up. rmmod waits until nobody
    # holds the gadget's end, so the module is not running, and it runs in
    # the background: in the foreground it would hold the console.
    gadget = t.board.replug
    r = t.board.run(f"(sleep 5.4; cat /proc/uptime >/tmp/.jixin-unplug; {gadget.remove()}) & "
                    f"{t.program('jixin_watch')} {t.port} 115200 8 0 0; s=$?; cat /proc/uptime >/tmp/.jixin-end; "
                    "times >&2; exit $s")
    c.equal("stdout", r.out, CHECKING * 180 + "jixin checking outtime \n")
    # The board's clock, in 10 ms steps.
    clock = t.board.run("cat /tmp/.jixin-unplug /tmp/.jixin-end").out.split()
    check_hang_up_end(c, r, float(clock[2]) - float(clock[0]) if len(clock) >= 3 else 99, f"watch ({gadget.remove()})")
    t.board.run(gadget.insert())
    t.board.wait_for_port()
    t.board.wait_for_port(t.board.module.device)
    case_watch_catches_bytes(t, c)


# A distribution's board: the programs come as a package for dpkg, and the
# cases run as a user in dialout, as on a user's own board.
PACKAGE_FILES = ("/usr/bin/jixin_reboot", "/usr/bin/jixin_watch", "/usr/share/man/man1/jixin_reboot.1.gz",
                 "/usr/share/man/man1/jixin_watch.1.gz")
USER_IN_DIALOUT = "jixin"
USER_OUTSIDE_DIALOUT = "guest"


def case_package_installs(t, c):
    arch = t.board.run("dpkg --print-architecture").out.strip()
    deb = t.board.packages.get(arch)
    c.holds(f"no package for the board's architecture {arch} (have {sorted(t.board.packages)})", deb is not None)
    if deb is None:
        return
    t.board.shell.upload(deb.read_bytes(), f"/tmp/{deb.name}", mode="644")
    r = t.board.run(f"dpkg -i /tmp/{deb.name}")
    c.equal("dpkg -i status", r.status, 0)
    c.equal("dpkg -i errors", r.err, "")
    listed = t.board.run("dpkg -L jixin-tools").out.split()
    for path in PACKAGE_FILES:
        c.holds(f"dpkg -L lists no {path}", path in listed)
    c.equal("found on the PATH", t.board.run("command -v jixin_reboot; command -v jixin_watch").out,
            "/usr/bin/jixin_reboot\n/usr/bin/jixin_watch\n")


def case_user_outside_dialout(t, c):
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0")
    c.equal("stdout", r.out, f"Korbisk error,open uart[{t.port}] failed!\n")
    c.equal("status", r.status, 0)
    c.equal("the tool's line", t.board.access_hint(r),
            f"the user {USER_OUTSIDE_DIALOUT} cannot open {t.port} (crw-rw---- root dialout): add it to the group "
            f"dialout with 'sudo usermod -aG dialout {USER_OUTSIDE_DIALOUT}', then log in again")
    # A port that is not there is no matter of rights.
    c.equal("no line for a missing port", t.board.access_hint(t.run("jixin_watch", f"{MISSING_PORT} 9600 8 0 0")),
            None)


def case_package_removes(t, c):
    r = t.board.run("dpkg -r jixin-tools")
    c.equal("dpkg -r status", r.status, 0)
    left = t.board.run(f"for f in {' '.join(PACKAGE_FILES)}; do [ -e $f ] && echo $f; done; "
                       "dpkg -s jixin-tools >/dev/null 2>&1 && echo installed; true")
    c.equal("left after dpkg -r", left.out, "")


# On a board whose programs come as a package: (name, who runs it, case)
# before and after the others, which run as a user in dialout.
PACKAGE_FIRST = [("installs with dpkg", "root", case_package_installs)]
PACKAGE_LAST = [("a user outside dialout cannot open the port", USER_OUTSIDE_DIALOUT, case_user_outside_dialout),
                ("removes with dpkg", "root", case_package_removes)]
REFUSED_BY_THE_CORE = "refused by this core"


def as_user(user, case):
    """The case, run by `user` logged in on the console."""
    def run(t, c):
        t.board.login_as(user)
        case(t, c)
    return run


def everywhere(board):
    return True


def on_a_module(board):
    """Cases that need a module that answers, or whose timing a wire changes."""
    return not board.loopback


def on_a_module_that_is_waited_for(board):
    return on_a_module(board) and board.line_status != QUERY_UNSUPPORTED


def on_refused_data_bits(board):
    return bool(board.refused_data_bits)


def on_a_plug(kind):
    def applies(board):
        return isinstance(board.replug, kind) and on_a_module(board)
    return applies


# (name, case, the boards it applies to)
EVERY_CASE = [
    ("port driver", case_port_driver, everywhere),
    ("reboot answered", case_reboot_answered, everywhere),
    ("reboot answered with 15 bytes", case_reboot_long_answer, on_a_module_that_is_waited_for),
    ("reboot against a silent module", case_reboot_silent, on_a_module),
    ("drain wait at 1200 baud", case_drain_wait, on_a_module_that_is_waited_for),
    ("watch catches start-up bytes", case_watch_catches_bytes, on_a_module),
    ("usage line", case_usage, everywhere),
    ("missing device", case_missing_device, everywhere),
    ("rate outside the table keeps the speed", case_rate_outside_table_keeps_speed, everywhere),
    ("refused codes are reported", case_refused_codes, everywhere),
    ("refused data bits", case_refused_data_bits, on_refused_data_bits),
    ("watch unplugged mid-window, then plugged back", case_unplug_during_watch, on_a_plug(Replug)),
    ("reboot unplugged in its reply wait, then plugged back", case_unplug_during_reply_wait,
     on_a_plug(Replug)),
    ("gadget removed during a watch, then inserted again", case_gadget_removed_during_watch,
     on_a_plug(BoardSideReplug)),
]
# What another build must show on the same core and kernel.
BUILD_CASES = ("reboot answered", "reboot against a silent module", "watch catches start-up bytes",
               "settings 9600 7 1 2")


def with_settings(data_bits=(5, 6, 7, 8)):
    """EVERY_CASE and the settings cases for these character sizes."""
    return EVERY_CASE + [(f"settings {b} {d} {p} {s}", settings_case(b, d, p, s), everywhere)
                         for b, d, p, s in SETTINGS if d in data_bits]


def cases_for(board):
    """(build, case name, case) for every run on `board`, in order."""
    every = [(name, case) for name, case, applies in with_settings(board.data_bits) if applies(board)]
    if board.packages:
        package = board.builds[0]
        return ([(package, name, as_user(user, case)) for name, user, case in PACKAGE_FIRST]
                + [(package, name, as_user(USER_IN_DIALOUT, case)) for name, case in every]
                + [(package, name, as_user(user, case)) for name, user, case in PACKAGE_LAST])
    builds = board.builds
    runs = [(builds[0], name, case) for name, case in every]
    for build in builds[1:]:
        runs += [(build, name, case) for name, case in every if name in BUILD_CASES]
    runs += [(build, REFUSED_BY_THE_CORE, case_refused_by_the_core) for build in board.sigill_builds]
    return runs


def run_cases(board, runs, tally):
    """Runs `runs` on the board, counting into `tally`. Returns None when
    all ran, or the index of the run during which the board stopped
    answering."""
    for index, (build, name, case) in enumerate(runs):
        checks = Checks()
        started = time.monotonic()
        try:
            case(Target(board, build), checks)
        except BoardError as error:
            if board.stopped_answering:
                print(f"STOP [{build}] {name}: {error}", flush=True)
                print(f"    its console's last words: {board.last_words()}", flush=True)
                return index
            # The case could not run to its end; the next one may.
            checks.failures.append(str(error))
        took = time.monotonic() - started
        if checks.failures:
            tally["failed"] += 1
            print(f"FAIL [{build}] {name} ({took:.1f} s)")
            for failure in checks.failures:
                print(f"    {failure}")
        else:
            tally["passed"] += 1
            print(f"ok   [{build}] {name} ({took:.1f} s)", flush=True)
    return None


def run_all(open_board, reboots, runs_for=cases_for):
    """Runs every case on the board that `open_board(again)` yields. A
    board that stops answering (an emulator that froze, say) is booted
    again up to `reboots` times, and the cases go on from the one it stopped
    in; past that, the cases left fail. Returns (board name, passed,
    failed)."""
    tally = {"passed": 0, "failed": 0}
    runs = name = None
    for _ in range(reboots + 1):
        with open_board(runs is not None) as board:
            name = board.name
            if runs is None:
                print(f"{board.name} {cli.describe(board)}", flush=True)
                runs = runs_for(board)
            else:
                print(f"{board.name} booted again after it stopped answering", flush=True)
            stopped = run_cases(board, runs, tally)
        if stopped is None:
            break
        runs = runs[stopped:]
    else:
        print(f"board stopped answering: {len(runs)} cases left did not run")
        tally["failed"] += len(runs)
    return name, tally["passed"], tally["failed"]


def case_names():
    """Every case's name, whichever board it applies to."""
    return ([name for name, _, _ in with_settings()] + [REFUSED_BY_THE_CORE]
            + [name for name, _, _ in PACKAGE_FIRST + PACKAGE_LAST])


def chosen(runs_for, names):
    """Only the runs of the cases `names` (all when none)."""
    if not names:
        return runs_for
    return lambda board: [run for run in runs_for(board) if run[1] in names]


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


def main():
    interpreter.use_one_with_pyserial()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the emulated machines' names and exit")
    parser.add_argument("--list-cases", action="store_true", help="print the cases' names and exit")
    parser.add_argument("--case", action="append", metavar="NAME",
                        help="run only this case, for every build it runs with (repeatable)")
    parser.add_argument("--prepare", action="store_true", help="build and cache every machine's images")
    parser.add_argument("--build-dir", default=str(builds.SOURCE_DIR / "build" / "host"),
                        help="host build directory (for the board cache; default build/host)")
    parser.add_argument("--module-sim", help="path of jixin_module_sim (default: the host build's)")
    parser.add_argument("--prebuilt", action="store_true",
                        help="build nothing: the programs and images are there (as CTest runs it)")
    cli.add_options(parser)
    args = parser.parse_args()
    if args.list:
        print("\n".join(MACHINES))
        return 0
    if args.list_cases:
        print("\n".join(case_names()))
        return 0
    unknown = sorted(set(args.case or ()) - set(case_names()))
    if unknown:
        parser.error(f"no case named {', '.join(map(repr, unknown))} (--list-cases lists them)")
    if args.prepare:
        try:
            prepare_all(args.build_dir)
        except BoardError as error:
            print(f"board: {error}", file=sys.stderr)
            return 1
        return 0
    try:
        cli.check_options(parser, args)
        module_sim = args.module_sim or builds.host_module_sim(args.build_dir)
        started = time.monotonic()
        name, passed, failed = run_all(
            lambda again: cli.open_board(args, module_sim, args.build_dir, build_first=not args.prebuilt,
                                         again=again),
            reboots=1 if args.machine or args.power_cycle else 0, runs_for=chosen(cases_for, args.case))
    except BoardError as error:
        print(f"board: {error}", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    print(f"{name}: board tests took {time.monotonic() - started:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
