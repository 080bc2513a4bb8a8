#!/usr/bin/env python3
"""End-to-end runs of both programs on the emulated ARM board, against the
simulated module on /dev/ttyAMA1. One boot serves every case."""

import argparse
import re
import sys
import time

import emulated_board as eb

FRAME = bytes([0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA])
USAGE = "Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]\n"
PORT = "/dev/ttyAMA1"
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


def stty_settings(board):
    """The flags and figures `stty -a` shows for the port, as a set of words."""
    result = board.run(f"stty -a -F {PORT}")
    return set(result.out.replace(";", " ").split())


def case_reboot_answered(board, c):
    # One byte: the first read takes it and the second wait finds nothing, so
    # the reply wait runs its whole second.
    r = board.run(f"jixin_reboot {PORT} 115200 8 0 0", eb.ModuleScript(answer=1))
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


def case_reboot_long_answer(board, c):
    # The board's UART hands a reply over in pieces, so how many bytes
    # each of the reply wait's two reads takes depends on timing. Two reads
    # always take something from a 15-byte reply, never more than the buffer.
    r = board.run(f"jixin_reboot {PORT} 115200 8 0 0", eb.ModuleScript(answer=15))
    count = counted_success(r.out)
    c.holds(f"stdout {r.out!r}: success with 2 to 10 bytes", count is not None and 2 <= count <= 10)
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, FRAME)
    if r.frame_times:
        c.holds(f"second read ends the wait early ({r.seconds - r.frame_times[0]:.2f} s after the frame)",
                r.seconds - r.frame_times[0] < 0.9)


def case_reboot_silent(board, c):
    r = board.run(f"jixin_reboot {PORT} 115200 8 0 0")
    c.equal("stdout", r.out, "")
    c.equal("stderr", r.err, "")
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, FRAME * 3)
    c.near("duration", r.seconds, 6.0, 0.1, 1.0)


def case_watch_catches_bytes(board, c):
    # The window's two reads take the first byte and at least one more; the
    # third may or may not have arrived by the second read.
    sent = b"\x55\xaa\x01"
    r = board.run(f"jixin_watch {PORT} 115200 8 0 0", eb.ModuleScript(sends=[(5.5, sent)]))
    caught = ["cmd Buffers: [ " + " ".join(f"0x{b:02x}" for b in sent[:n]) + " ]\n" for n in (2, 3)]
    c.holds(f"stdout {r.out!r}: two empty windows, then 2 or 3 of the bytes, then the verdict",
            r.out in ["jixin checking ...\njixin checking ...\n" + line + "jixin checking finish \n"
                      for line in caught])
    c.equal("status", r.status, 0)
    c.equal("bytes on the wire", r.module_bytes, b"")


def case_usage(board, c):
    r = board.run("jixin_watch")
    c.equal("stdout", r.out, USAGE)
    c.equal("status", r.status, 255)


def case_missing_device(board, c):
    r = board.run("jixin_reboot /dev/ttyAMA9 9600 8 0 0")
    c.equal("stdout", r.out, "Korbisk error,open uart[/dev/ttyAMA9] failed!\n")
    c.equal("status", r.status, 0)


# (baud, data bits, parity code, stop-bit code): the settings a run leaves.
SETTINGS = [
    (9600, 7, 1, 2),
    (19200, 8, 2, 0),
    (4800, 7, 0, 2),
    (57600, 8, 1, 0),
    (2400, 8, 3, 2),
    (115200, 8, 0, 0),
]


def settings_case(baud, bits, parity, stop):
    def run(board, c):
        r = board.run(f"jixin_reboot {PORT} {baud} {bits} {parity} {stop}", eb.ModuleScript(answer=1))
        c.equal("stdout", r.out, "jixin reboot success 1.\n")
        c.equal("stderr", r.err, "")
        words = stty_settings(board)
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


def case_rate_outside_table_keeps_speed(board, c):
    board.run(f"jixin_reboot {PORT} 38400 8 0 0", eb.ModuleScript(answer=1))
    r = board.run(f"jixin_reboot {PORT} 600 8 0 0", eb.ModuleScript(answer=1))
    c.equal("stdout", r.out, "jixin reboot success 1.\n")
    c.equal("stderr", r.err, "")
    c.holds("speed stays 38400", "38400" in stty_settings(board))


def case_refused_codes(board, c):
    r = board.run(f"jixin_reboot {PORT} 9600 8 9 3", eb.ModuleScript(answer=1))
    c.equal("stderr", r.err, "Unsupported parity\nUnsupported stop bits(3)\n")
    c.equal("stdout", r.out, "jixin reboot success 1.\n")


CASES = [
    ("reboot answered", case_reboot_answered),
    ("reboot answered with 15 bytes", case_reboot_long_answer),
    ("reboot against a silent module", case_reboot_silent),
    ("watch catches start-up bytes", case_watch_catches_bytes),
    ("usage line", case_usage),
    ("missing device", case_missing_device),
    ("rate outside the table keeps the speed", case_rate_outside_table_keeps_speed),
    ("refused codes are reported", case_refused_codes),
] + [(f"settings {b} {d} {p} {s}", settings_case(b, d, p, s)) for b, d, p, s in SETTINGS]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, help="host build directory (for the board cache)")
    parser.add_argument("--module-sim", required=True, help="path of jixin_module_sim")
    args = parser.parse_args()

    passed = failed = 0
    started = time.monotonic()
    try:
        programs = eb.build_programs()
        kernel, dtb, initrd = eb.prepare(args.build_dir, programs)
        with eb.Board(kernel, dtb, initrd, args.module_sim) as board:
            print(f"board booted in {board.boot_seconds:.1f} s")
            for name, case in CASES:
                checks = Checks()
                case_started = time.monotonic()
                case(board, checks)
                took = time.monotonic() - case_started
                if checks.failures:
                    failed += 1
                    print(f"FAIL {name} ({took:.1f} s)")
                    for failure in checks.failures:
                        print(f"    {failure}")
                else:
                    passed += 1
                    print(f"ok   {name} ({took:.1f} s)")
    except eb.BoardError as error:
        print(f"board: {error}", file=sys.stderr)
        failed += 1
    print(f"board tests took {time.monotonic() - started:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
