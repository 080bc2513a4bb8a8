#!/usr/bin/env python3
"""End-to-end runs of both programs on an emulated ARM board, against the
simulated module on the board's module port. One boot serves every case.

  board_test.py --prepare --build-dir DIR      build and cache every machine's images
  board_test.py --machine NAME --build-dir DIR --module-sim PATH
  board_test.py --list                          the machines, one a line

The machine's first build runs every case; its other builds run the cases
that show the code works on that core and kernel (the transmitter-status
query, the timed reads, the settings); builds the core cannot run must die
with SIGILL."""

import argparse
import re
import sys
import time

import emulated_board as eb

FRAME = bytes([0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA])
USAGE = "Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]\n"
MISSING_PORT = "/dev/ttyJIXIN9"
SIGILL_STATUS = 128 + 4
RAW_FLAGS = {"-icanon", "-echo", "-echoe", "-isig", "-opost", "-onlcr", "-ocrnl", "-onocr", "-onlret",
             "-icrnl", "-ixon", "-ixoff", "-istrip", "-inlcr", "-igncr", "-brkint",
             "cread", "clocal", "hupcl", "-crtscts"}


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


class Target:
    """One build's programs on a booted board."""

    def __init__(self, board, build):
        self.board = board
        self.build = build
        self.port = board.machine.port

    def run(self, program, args, script=None):
        return self.board.run(f"/opt/{self.build}/{program} {args}", script)

    def stty_settings(self):
        """The flags and figures `stty -a` shows for the port, as a set of words."""
        result = self.board.run(f"stty -a -F {self.port}")
        return set(result.out.replace(";", " ").split())


def case_reboot_answered(t, c):
    # One byte: the first read takes it and the second wait finds nothing, so
    # the reply wait runs its whole second.
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0", eb.ModuleScript(answer=1))
    c.equal("stdout", r.out, "jixin reboot success 1.\n")
    c.equal("stderr", r.err, "")
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, FRAME)
    c.holds("one frame", len(r.frame_times) == 1)
    if r.frame_times:
        # From the frame reaching the module to the program's end: the reply
        # wait's second plus the console's report.
        reply_to_end = r.seconds - r.frame_times[0]
        c.near("frame to success line", reply_to_end, 1.0, 0.05, 0.6)
        print(f"    figure: frame at {r.frame_times[0]:.3f} s, success line and exit "
              f"{reply_to_end:.3f} s after it (run {r.seconds:.3f} s)")


def counted_success(out):
    """N from a lone "jixin reboot success N." line, else None."""
    match = re.fullmatch(r"jixin reboot success (\d+)\.\n", out)
    return int(match.group(1)) if match else None


def case_reboot_long_answer(t, c):
    # The board's UART hands a reply over in pieces, so how many bytes
    # each of the reply wait's two reads takes depends on timing. Two reads
    # always take something from a 15-byte reply, never more than the buffer.
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0", eb.ModuleScript(answer=15))
    count = counted_success(r.out)
    c.holds(f"stdout {r.out!r}: success with 2 to 10 bytes", count is not None and 2 <= count <= 10)
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, FRAME)
    if r.frame_times:
        c.holds(f"second read ends the wait early ({r.seconds - r.frame_times[0]:.2f} s after the frame)",
                r.seconds - r.frame_times[0] < 0.9)


def case_reboot_silent(t, c):
    r = t.run("jixin_reboot", f"{t.port} 115200 8 0 0")
    c.equal("stdout", r.out, "")
    c.equal("stderr", r.err, "")
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, FRAME * 3)
    c.near("duration", r.seconds, 6.0, 0.1, 1.0)


def case_watch_catches_bytes(t, c):
    # The window's two reads take the first byte and at least one more; the
    # third may or may not have arrived by the second read.
    sent = b"\x55\xaa\x01"
    r = t.run("jixin_watch", f"{t.port} 115200 8 0 0", eb.ModuleScript(sends=[(5.5, sent)]))
    caught = ["cmd Buffers: [ " + " ".join(f"0x{b:02x}" for b in sent[:n]) + " ]\n" for n in (2, 3)]
    c.holds(f"stdout {r.out!r}: two empty windows, then 2 or 3 of the bytes, then the verdict",
            r.out in ["jixin checking ...\njixin checking ...\n" + line + "jixin checking finish \n"
                      for line in caught])
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, b"")


def case_usage(t, c):
    r = t.run("jixin_watch", "")
    c.equal("stdout", r.out, USAGE)
    c.equal("status", r.status, 255)


def case_missing_device(t, c):
    r = t.run("jixin_reboot", f"{MISSING_PORT} 9600 8 0 0")
    c.equal("stdout", r.out, f"Korbisk error,open uart[{MISSING_PORT}] failed!\n")
    c.equal("status", r.status, 0)


# (baud, data bits, parity code, stop-bit code): the settings a run leaves.
# Short characters only where the machine's UART has them.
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
        r = t.run("jixin_reboot", f"{t.port} {baud} {bits} {parity} {stop}", eb.ModuleScript(answer=1))
        c.equal("stdout", r.out, "jixin reboot success 1.\n")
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
    t.run("jixin_reboot", f"{t.port} 38400 8 0 0", eb.ModuleScript(answer=1))
    r = t.run("jixin_reboot", f"{t.port} 600 8 0 0", eb.ModuleScript(answer=1))
    c.equal("stdout", r.out, "jixin reboot success 1.\n")
    c.equal("stderr", r.err, "")
    c.holds("speed stays 38400", "38400" in t.stty_settings())


def case_refused_codes(t, c):
    r = t.run("jixin_reboot", f"{t.port} 9600 8 9 3", eb.ModuleScript(answer=1))
    c.equal("stderr", r.err, "Unsupported parity\nUnsupported stop bits(3)\n")
    c.equal("stdout", r.out, "jixin reboot success 1.\n")


def case_port_driver(t, c):
    # The driver these runs prove the programs on, as the kernel names it.
    tty = t.port.rsplit("/", 1)[-1]
    r = t.board.run(f"basename $(readlink /sys/class/tty/{tty}/device/driver)")
    c.equal("driver", r.out.strip(), t.board.machine.driver)


def case_refused_by_the_core(t, c):
    r = t.run("jixin_watch", "")
    c.equal("status (killed by SIGILL)", r.status, SIGILL_STATUS)
    c.equal("stdout", r.out, "")


EVERY_CASE = [
    ("port driver", case_port_driver),
    ("reboot answered", case_reboot_answered),
    ("reboot answered with 15 bytes", case_reboot_long_answer),
    ("reboot against a silent module", case_reboot_silent),
    ("watch catches start-up bytes", case_watch_catches_bytes),
    ("usage line", case_usage),
    ("missing device", case_missing_device),
    ("rate outside the table keeps the speed", case_rate_outside_table_keeps_speed),
    ("refused codes are reported", case_refused_codes),
]
# What another build must show on the same core and kernel.
BUILD_CASES = ("reboot answered", "reboot against a silent module", "watch catches start-up bytes",
               "settings 9600 7 1 2")


def cases_for(machine):
    """(build, case name, case) for every run on `machine`, in order."""
    every = EVERY_CASE + [(f"settings {b} {d} {p} {s}", settings_case(b, d, p, s))
                          for b, d, p, s in SETTINGS if d in machine.data_bits]
    runs = [(machine.builds[0], name, case) for name, case in every]
    for build in machine.builds[1:]:
        runs += [(build, name, case) for name, case in every if name in BUILD_CASES]
    runs += [(build, "refused by this core", case_refused_by_the_core) for build in machine.sigill_builds]
    return runs


def prepare_all(build_dir):
    """Builds every board build and caches every machine's images, so that
    the machines' runs can go in parallel without building anything."""
    eb.build_programs(sorted({b for m in eb.MACHINES.values() for b in m.installed_builds}))
    for machine in eb.MACHINES.values():
        eb.prepare(build_dir, machine)
        print(f"prepared {machine.name}")


def run_machine(machine, build_dir, module_sim):
    passed = failed = 0
    started = time.monotonic()
    try:
        prepared = eb.prepare(build_dir, machine)
        with eb.Board(prepared, module_sim) as board:
            print(f"{machine.name} ({machine.summary}) booted in {board.boot_seconds:.1f} s", flush=True)
            for build, name, case in cases_for(machine):
                checks = Checks()
                case_started = time.monotonic()
                case(Target(board, build), checks)
                took = time.monotonic() - case_started
                if checks.failures:
                    failed += 1
                    print(f"FAIL [{build}] {name} ({took:.1f} s)")
                    for failure in checks.failures:
                        print(f"    {failure}")
                else:
                    passed += 1
                    print(f"ok   [{build}] {name} ({took:.1f} s)", flush=True)
    except eb.BoardError as error:
        print(f"board: {error}", file=sys.stderr)
        failed += 1
    print(f"{machine.name}: board tests took {time.monotonic() - started:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return failed == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the machines' names and exit")
    parser.add_argument("--prepare", action="store_true", help="build and cache every machine's images")
    parser.add_argument("--machine", choices=sorted(eb.MACHINES), help="the machine to boot")
    parser.add_argument("--build-dir", help="host build directory (for the board cache)")
    parser.add_argument("--module-sim", help="path of jixin_module_sim")
    args = parser.parse_args()
    if args.list:
        print("\n".join(eb.MACHINES))
        return 0
    if not args.build_dir:
        parser.error("--build-dir is required")
    if args.prepare:
        try:
            prepare_all(args.build_dir)
        except eb.BoardError as error:
            print(f"board: {error}", file=sys.stderr)
            return 1
        return 0
    if not args.machine or not args.module_sim:
        parser.error("--machine and --module-sim are required")
    return 0 if run_machine(eb.MACHINES[args.machine], args.build_dir, args.module_sim) else 1


if __name__ == "__main__":
    sys.exit(main())
