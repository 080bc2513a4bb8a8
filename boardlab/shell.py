"""The board's shell on its console, driven as a person at a terminal would
drive it.

`Shell` waits for a prompt (pressing Enter when nothing comes), logs in at a
`login:` prompt, and runs each command through the board's own shell. What
a command wrote on its standard output and standard error comes back as
hexadecimal, between markers that the echo of the command line cannot
contain, so the prompt, the echo and stray bytes on the line never land in
it. Files go to the board over the same line (transfer.py).

On the board only what a plain POSIX shell with busybox or coreutils has is
used: sh, stty, head, wc, and od or hexdump.
"""

import contextlib
import enum
import re
import secrets
import shlex
import time
from dataclasses import dataclass
from typing import List, Optional, Sequence, Set, Tuple

from . import host, steps
from .console import ESCAPES, Console, one_line
from .errors import BoardError, LineRefused

PROMPT = re.compile(rb"[#$>%] ?$")
LOGIN = re.compile(rb"login: ?$", re.IGNORECASE)
PASSWORD = re.compile(rb"password: ?$", re.IGNORECASE)
LOGIN_REFUSED = re.compile(rb"login incorrect|incorrect password|authentication fail", re.IGNORECASE)
INTERRUPT = b"\x03"
KILL_LINE = b"\x15"    # Ctrl-U: a half-typed line is dropped, not run
# The shell variable in which an upload keeps the terminal's settings while
# it has them changed: a run cut before it put them back leaves it set, and
# the next session that attaches puts them back.
SAVED_TERMINAL = "jx_stty"
RESTORE_TERMINAL = f'[ -z "${{{SAVED_TERMINAL}-}}" ] || {{ stty "${SAVED_TERMINAL}"; unset {SAVED_TERMINAL}; }}'
# The shell variable that names an upload's part file (transfer.py) until
# the next: a session that attaches after a cut one removes it.
PART_LEFT = "jx_part"
# The PATH the shell had when a session began, put back at its end.
SAVED_PATH = "jx_path"
# Where Ctrl-C reaches nobody, the shell function that runs a command
# (its command line, output file and error file) so that it can be stopped.
BACKGROUND_RUN = "jx_run"
REMOVE_PART_LEFT = f'[ -z "${{{PART_LEFT}-}}" ] || {{ rm -f "${PART_LEFT}"; unset {PART_LEFT}; }}'
# Each session's files for a command's output: this, the shell's pid and a
# token.
SESSION_FILES = "/tmp/.jixin-"
# Longest command line sent: busybox's line editor takes 1024 characters.
MAX_LINE = 1000
MARK = "JX"   # markers are JX + a kind letter + a per-command id


class Mark(enum.Enum):
    """What a marker the shell prints says, by its letter."""

    STARTED = "G"        # a command starts
    FINISHED = "F"       # it ended
    STATUS = "S"         # its exit status and the sizes of its output and error output
    OUT = "B"            # the dump of its output follows
    ERR = "O"            # the dump of its error output follows
    END = "E"            # the dumps ended
    SYNC = "Y"           # the shell runs commands and answers
    TOOLS = "T"          # the tools the board has follow
    HERE = "H"           # a line ran in the shell itself; its status follows
    READY = "U"          # an upload's lines may come
    DONE = "D"           # an upload was read; the decoder's status follows


# What the driver itself puts on the console: the echo of a line it sent,
# from the line's start to the marker the line prints first; the markers it
# prints, with what follows them on their line; and the dumps of a
# command's output between two of them.
_ECHO = re.compile(rb"[^\r\n]*JX''([A-Z])([0-9a-f]{8}).*?(?=JX\1\2)", re.DOTALL)
_DUMP = re.compile(rb"JXB([0-9a-f]{8}).*?JXE\1", re.DOTALL)
_PRINTED = re.compile(rb"JX[A-Z][0-9a-f]{8}[^\r\n]*")
_STARTED = re.compile(rb"JXG[0-9a-f]{8}[\r\n]")   # a command's start, as the shell prints it
_DUMP_LINE = re.compile(rb"^(?: *[0-9a-f]{2})+ *$", re.MULTILINE)   # a dump whose start came before


def board_output(data: bytes, limit: int = 160, sent: Sequence[bytes] = ()) -> str:
    """What the board itself said in `data`, as one printable line: the
    driver's own echoed lines, markers and dumps left out, and the echo of
    any of the lines `sent`, even one cut short."""
    data = ESCAPES.sub(b"", data).replace(b"\r", b"\n")
    for ours in (_ECHO, _DUMP, _PRINTED, _DUMP_LINE):
        data = ours.sub(b"", data)
    for line in sent:
        if len(line) >= 8:
            data = _without_echo(data, line)
    return one_line(data, limit)


def marker(kind: Mark, ident: str) -> Tuple[str, bytes]:
    """The marker as the command line spells it (JX''Kid, which the echo
    shows as is) and the bytes the shell prints for it (JXKid)."""
    return f"{MARK}''{kind.value}{ident}", f"{MARK}{kind.value}{ident}".encode()


@dataclass
class ShellResult:
    out: bytes
    err: bytes
    status: int
    seconds: float       # from sending the command line to the command's end
    ended_at: float      # time.monotonic() when the end came


@dataclass
class Pending:
    """A command sent to the board whose end is still to come."""

    command: str
    ident: str
    offset: int
    sent_at: float
    what: str = ""    # the tool's own words for it, in place of a long script

    def named(self) -> str:
        """The command as an error names it."""
        if self.what:
            return self.what
        return f"'{self.command}'" if len(self.command) <= 100 else f"'{self.command[:60]} ...'"


class Shell:
    """The board's shell on its console.

    `user` and `password` answer a login prompt; a board that shows a shell
    prompt without one is used as it is. `prompt_timeout` bounds the wait
    for the first prompt (a booting board takes a while)."""

    def __init__(self, console: Console, user: str = "root", password: Optional[str] = None,
                 prompt_timeout: float = steps.PROMPT) -> None:
        self.console = console
        console.board_output = self.board_output
        self._log_in_as(user, password)
        # Set when a command did not end and the shell did not come back.
        self.stopped_answering = False
        self.prompt_timeout = prompt_timeout
        self._attached = False
        self._logged_in = False
        self._tools: Optional[Set[str]] = None
        # Recent lines of ours: where each began on the console, and what
        # it was, so that its echo is never taken for the board's words.
        self._sent: List[Tuple[int, bytes]] = []
        self._running: Optional[Pending] = None   # a command whose end is not collected yet
        # Whether the console is the shell's controlling terminal, so that
        # Ctrl-C reaches its commands; asked once attached.
        self._interrupts_reach = True
        self._new_session()

    def _new_session(self) -> None:
        """Names this session's files for each command's output and error
        output, kept on the board between commands. The board's shell puts
        in its own pid ($$), so that a later session can tell the files of
        a session whose line was lost from those of one still running."""
        self.session = secrets.token_hex(3)
        out = f"{SESSION_FILES}$$-{self.session}"
        self._out, self._err = out + ".out", out + ".err"

    def _tidy_after_lost_sessions(self) -> None:
        """Undoes what a session whose line was lost left (a session ended
        cleanly leaves nothing): the terminal settings an upload had changed
        and the part file it was writing, and the files of a shell that is
        gone or of this very shell (a console's shell outlives the sessions
        on it, one at a time), but never another user's."""
        self.run_here(f"{RESTORE_TERMINAL}; {REMOVE_PART_LEFT}; "
                      f"for f in {SESSION_FILES}[0-9]*-*; do p=${{f#{SESSION_FILES}}}; p=${{p%%-*}}; "
                      f"[ -O \"$f\" ] && {{ [ ! -d /proc/$p ] || [ $p = $$ ]; }} && rm -f \"$f\"; done; true",
                      timeout=steps.SHORT_COMMAND)

    # Reaching the shell -------------------------------------------------

    def attach(self) -> float:
        """Waits for the shell, logging in when asked. Returns the seconds
        it took.

        When nothing that looks like a prompt comes, it presses keys as a
        person would, each time a little harder: first Ctrl-U and Enter (a
        blank console, a prompt shown before the line was opened, a
        half-typed line, dropped rather than run), then Ctrl-C before them
        (a command still running, or a reader still waiting for an upload
        that a cut run left). Before a shell or getty has the console as
        its terminal, Ctrl-C reaches nobody."""
        started = time.monotonic()
        deadline = started + self.prompt_timeout
        offset = opened = self.console.mark()
        answered: Set[str] = set()
        last_nudge = started
        nudges = 0
        while True:
            now = time.monotonic()
            if now >= deadline:
                raise BoardError(f"no shell prompt on {self.console.address} within {self.prompt_timeout:.0f} s; "
                                 f"the console said {one_line(self.console.since(max(offset - 400, 0)))}")
            self.console.wait_quiet(offset, steps.QUIET_CONSOLE, min(1.0, deadline - now))
            if _STARTED.search(self.console.since(opened)):
                # A command started that this session did not send: another
                # run drives this shell (two jobs on a line an exporter
                # shares). Nothing is typed into it.
                raise LineRefused(f"the console {self.console.address} is in use by another client (another run's "
                                  "commands are on it): wait until it is free", busy=True)
            said = ESCAPES.sub(b"", self.console.since(offset))
            last_line = re.split(rb"[\r\n]", said)[-1]
            if answered and LOGIN_REFUSED.search(said):
                raise self._refused()
            quiet = time.monotonic() - self.console.last_arrival() >= 0.3
            asked = next((what for what, pattern in (("user", LOGIN), ("password", PASSWORD))
                          if said and quiet and pattern.search(last_line)), None)
            if asked:
                if asked in answered:   # asked again: the answer was refused
                    raise self._refused()
                answered.add(asked)
                offset = self.console.mark()
                # A password is not echoed by the board, and never logged here.
                if asked == "user":
                    self.console.write(f"{self.user}\r".encode())
                else:
                    self.console.write(f"{self.password or ''}\r".encode(), logged_as="password")
                last_nudge = time.monotonic()
                continue
            if said and quiet and PROMPT.search(last_line.rstrip(b" ") + b" ") and self._sync(steps.SHELL_ANSWER):
                self._attached = True
                # Logged in here at a login prompt: logged out at the end.
                self._logged_in = "user" in answered
                self._tidy_after_lost_sessions()
                # The commands' output files, their user's alone (what a
                # command prints as root may be /etc/shadow's lines); and
                # the PATH as found, for the session's end.
                self.run_here(f"(umask 077 && : >{self._out} && : >{self._err}) && {SAVED_PATH}=$PATH",
                              timeout=steps.FILE_CHANGE)
                self._interrupts_reach = self._status_here("(: </dev/tty) 2>/dev/null") == 0
                if not self._interrupts_reach:
                    self.run_here(_background_run("setsid" in self.tools()))
                return time.monotonic() - started
            if quiet and time.monotonic() - last_nudge >= steps.NUDGE_EVERY:
                if nudges:
                    self.console.write(INTERRUPT)
                    time.sleep(steps.AFTER_INTERRUPT)
                self.console.write(KILL_LINE + b"\r")
                nudges += 1
                last_nudge = time.monotonic()

    def _log_in_as(self, user: str, password: Optional[str]) -> None:
        """Who the next login is; a password the board may echo is kept out
        of everything the console received."""
        self.user, self.password = user, password
        if password:
            self.console.redact(password)

    def put_first_on_path(self, directory: str) -> None:
        """Puts `directory` first on the shell's PATH for this session (the
        PATH as found comes back at its end)."""
        self.run_here(f"export PATH={shlex.quote(directory)}:\"$PATH\"")

    def login_as(self, user: str, password: Optional[str] = None) -> None:
        """Logs out, and in again as `user` at the login prompt that comes
        next (a getty's). This session's files go first: the next user could
        not replace them in /tmp."""
        if user == self.user and self._attached:
            return
        logged_in = self._logged_in
        self.close()
        if not logged_in:
            self.console.write(b"exit\n")
        self._log_in_as(user, password)
        self._attached = False
        self._new_session()
        self.attach()

    def _refused(self) -> BoardError:
        return BoardError(f"login refused for {self.user} on {self.console.address}"
                          + ("" if self.password else " (give the password with --login USER:PASSWORD)"))

    def _exchange(self, kind: Mark, timeout: float, before: str = "", after: str = "",
                  answer: bytes = rb"") -> Tuple[Optional["re.Match[bytes]"], int]:
        """Sends `before`, then an echo of a new marker and `after`, in the
        shell itself. Returns the match of the marker followed by `answer`
        (None at the timeout) and the console's offset before the line."""
        spelled, printed = marker(kind, secrets.token_hex(4))
        offset = self.send_line(f"{before}echo {spelled} {after}\n".encode())
        found, _ = self.console.wait_for(re.compile(re.escape(printed) + answer), offset, timeout)
        return found, offset

    def _sync(self, timeout: float) -> bool:
        """True when the shell runs a command and answers within `timeout`."""
        return self._exchange(Mark.SYNC, timeout)[0] is not None

    def recover(self) -> None:
        """After a command that did not end: interrupt it and wait for the
        shell again. Raises when the shell does not come back."""
        for wait in steps.INTERRUPTED_ANSWERS:
            self.console.write(INTERRUPT)
            time.sleep(host.bounded(steps.AFTER_INTERRUPT))
            self.console.write(b"\r")
            if self._sync(wait):
                return
        raise BoardError(f"the shell on {self.console.address} does not answer after an interrupted command; "
                         f"the board last said {self.last_output()}")

    # Commands -------------------------------------------------------------

    def tools(self) -> Set[str]:
        """Which of the tools this driver can use the board has."""
        if self._tools is None:
            wanted = "od hexdump base64 uudecode gunzip sha256sum md5sum cksum stty head uname setsid"
            found, offset = self._exchange(Mark.TOOLS, steps.TOOLS_ANSWER, after=f"$(for t in {wanted}; do command -v $t >/dev/null 2>&1 && "
                                   f"echo $t; done) {MARK}''END", answer=rb" ([a-z0-9 ]*)JXEND")
            if not found:
                raise BoardError(f"the shell on {self.console.address} did not answer; the console said "
                                 f"{one_line(self.console.since(offset))}")
            self._tools = set(found.group(1).decode().split())
            if not {"od", "hexdump"} & self._tools:
                raise BoardError(f"the board on {self.console.address} has neither od nor hexdump")
        return self._tools

    def _dump(self, path: str) -> str:
        if "od" in self.tools():
            return f"od -An -v -tx1 {path}"
        return f"hexdump -v -e '/1 \"%02x \"' {path}"

    def start(self, command: str, what: str = "") -> Pending:
        """Sends a command to run on the board, with its input from
        /dev/null; `finish` collects what it did."""
        if "\n" in command or "\t" in command:
            raise BoardError("a board command is one line without tabs")
        ident = secrets.token_hex(4)
        status_mark = marker(Mark.STATUS, ident)[0]
        # The first marker says when the command starts, after its way
        # over the console.
        # The second marker says when it ended, before the shell counts
        # what it wrote (two more programs, slow on a loaded board).
        if self._interrupts_reach:
            run = f"sh -c {shlex.quote(command)} >{self._out} 2>{self._err} </dev/null; jx=$?"
        else:
            run = f"{BACKGROUND_RUN} {shlex.quote(command)} {self._out} {self._err}"
        line = (f"echo {marker(Mark.STARTED, ident)[0]}; {run}; "
                f"echo {marker(Mark.FINISHED, ident)[0]}; "
                f"echo {status_mark} $jx $(wc -c <{self._out}) $(wc -c <{self._err}); " + self._dump_line(ident))
        if len(line) > MAX_LINE:
            raise BoardError(f"command too long for the board's line editor ({len(line)} characters): {command[:60]}...")
        self.tools()
        offset = self.send_line(line.encode() + b"\n")
        self._running = Pending(command, ident, offset, time.monotonic(), what)
        return self._running

    def wait_started(self, pending: Pending, timeout: float = steps.COMMAND_START) -> Optional[float]:
        """Waits until the board's shell starts the command; returns when
        it said so (time.monotonic()), or None."""
        started = re.compile(re.escape(marker(Mark.STARTED, pending.ident)[1]) + rb"[\r\n]")
        return self.console.wait_for(started, pending.offset, timeout)[1]

    def _dump_line(self, ident: str) -> str:
        return (f"echo {marker(Mark.OUT, ident)[0]}; {self._dump(self._out)}; echo {marker(Mark.ERR, ident)[0]}; "
                f"{self._dump(self._err)}; echo {marker(Mark.END, ident)[0]}")

    def finish(self, pending: Pending, timeout: float = steps.COMMAND) -> ShellResult:
        """Waits for the command's end and returns what it did."""
        ident = pending.ident
        status_at = re.compile(re.escape(marker(Mark.STATUS, ident)[1]) + rb" (\d+) (\d+) (\d+)[\r\n]")
        found, ended_at = self.console.wait_for(status_at, pending.offset, timeout)
        if self._running is pending:
            self._running = None
        if not found:
            output = self.console.since(pending.offset)
            try:
                self.recover()
            except BoardError:
                self.stopped_answering = True
            raise BoardError(f"{pending.named()} did not finish within {timeout:g} s on {self.console.address}; "
                             f"the board said {self.board_output(output)}")
        ended, ended_at = self.console.wait_for(re.compile(re.escape(marker(Mark.FINISHED, ident)[1]) + rb"[\r\n]"),
                                                pending.offset, 0.0)
        if not ended:
            ended_at = self.console.wait_for(status_at, pending.offset, 0.0)[1]
        assert ended_at is not None   # it came before the status
        status, out_size, err_size = (int(found.group(i)) for i in (1, 2, 3))
        offset = found.end()
        for _ in range(3):
            out, err = self._collect(ident, offset)
            if len(out) == out_size and len(err) == err_size:
                return ShellResult(out, err, status, ended_at - pending.sent_at, ended_at)
            # Something else spoke on the console meanwhile (a kernel
            # message, say): the files are still there, read them again.
            ident = secrets.token_hex(4)
            offset = self.send_line(self._dump_line(ident).encode() + b"\n")
        raise BoardError(f"the console {self.console.address} garbled the output of {pending.named()} "
                         f"({len(out)} of {out_size} bytes, {len(err)} of {err_size} on standard error)")

    def _collect(self, ident: str, offset: int) -> Tuple[bytes, bytes]:
        begin, out_mark, err_mark = (marker(kind, ident)[1] for kind in (Mark.OUT, Mark.ERR, Mark.END))
        found, _ = self.console.wait_for(re.compile(re.escape(err_mark)), offset, steps.OUTPUT_DUMP)
        if not found:
            raise BoardError(f"the board stopped answering on {self.console.address}; the console said "
                             f"{one_line(self.console.since(offset))}")
        text = self.console.since(offset)[:found.start() - offset]
        text = text[text.find(begin) + len(begin):]
        out_part, _, err_part = text.partition(out_mark)
        return _hex_bytes(out_part), _hex_bytes(err_part)

    def send_line(self, line: bytes) -> int:
        """Sends a line of ours; returns the console's offset before it,
        which is where its echo begins."""
        offset = self.console.mark()
        self._sent.append((offset, line.rstrip(b"\r\n")))
        del self._sent[:-50]
        self.console.write(line)
        return offset

    def board_output(self, data: bytes, limit: int = 160) -> str:
        """What the board itself said in `data`: board_output(), and the
        echo of our own recent lines left out, even one cut short."""
        return board_output(data, limit, [line for _, line in self._sent[-20:]])

    def last_output(self) -> str:
        """The last of what the board itself said on its console: from the
        start of a line of ours, so that its echo is seen whole."""
        recent = self.console.mark() - 2000
        starts = [at for at, _ in self._sent if at <= recent]
        if starts:
            return self.board_output(self.console.since(starts[-1]))
        output = self.console.since(max(recent, 0))
        # From a line's start, not the middle of one of ours.
        return self.board_output(output[output.find(b"\n") + 1:] if recent > 0 else output)

    def run(self, command: str, timeout: float = steps.COMMAND, what: str = "") -> ShellResult:
        """Runs a command; `what` names it in errors (the tool's own
        scripts)."""
        return self.finish(self.start(command, what), timeout)

    def run_here(self, line: str, timeout: float = steps.SHORT_COMMAND) -> None:
        """Runs a line in the board's shell itself rather than in a child,
        for what must outlast it (the PATH, say)."""
        if self._status_here(line, timeout) != 0:
            raise BoardError(f"'{line}' failed on the board")

    def _status_here(self, line: str, timeout: float = steps.SHORT_COMMAND) -> int:
        """The exit status of a line run in the board's shell itself."""
        found, offset = self._exchange(Mark.HERE, timeout, before=f"{line}; ", after="$?", answer=rb" (\d+)[\r\n]")
        if not found:
            raise BoardError(f"'{line}' did not finish on the board; the console said "
                             f"{one_line(self.console.since(offset))}")
        return int(found.group(1))

    def wait_until(self, test: str, seconds: float) -> bool:
        """Runs the shell `test` on the board every 50 ms until it holds, for
        at most `seconds`; whether it came to hold."""
        polls = int(seconds * 20)
        return self.run(f"i=0; until {test} || [ $i -ge {polls} ]; do sleep 0.05; i=$((i+1)); done; {test}",
                        timeout=seconds + 30).status == 0

    def close(self) -> None:
        """Leaves the board as it was found, but for what was installed: a
        command still running (the run was stopped while it ran) ended
        first, and a shell this session logged into left, so that the
        console is at its login prompt again, not a shell for whoever comes
        next."""
        if not self._attached or self.stopped_answering:
            return
        try:
            if self._running is not None:
                self._running = None
                self.recover()
            # Not through run(), whose redirections would make the files again.
            self.run_here(f"rm -f {self._out} {self._err}; "
                          f"[ -z \"${{{SAVED_PATH}+x}}\" ] || {{ PATH=${SAVED_PATH}; unset {SAVED_PATH}; }}; "
                          f"unset -f {BACKGROUND_RUN} 2>/dev/null; true",
                          timeout=steps.FILE_CHANGE)
        except BoardError:
            pass
        finally:
            if self._logged_in:
                self._logged_in = False
                with contextlib.suppress(BoardError):
                    self.console.write(b"exit\r", timeout=steps.LINE_GONE)


def _background_run(setsid: bool) -> str:
    """The definition of BACKGROUND_RUN. Where the console is not the
    shell's controlling terminal (an init's shell on /dev/console), Ctrl-C
    reaches nobody: the command runs in the background (in a process group
    of its own where the board has setsid), and a line typed meanwhile (the
    Enter after an interrupt) ends it with SIGTERM, since a command run in
    the background ignores SIGINT. Its exit status is left in jx."""
    group = "setsid " if setsid else ""
    return (f"{BACKGROUND_RUN}() {{ {{ {group}sh -c \"$1\" >\"$2\" 2>\"$3\" </dev/null & jp=$!; "
            "(read -r jr <&3; kill -TERM -$jp $jp) 2>/dev/null & jw=$!; "
            "wait $jp; jx=$?; kill $jw 2>/dev/null; } 3<&0; }")


def _without_echo(data: bytes, line: bytes) -> bytes:
    """`data` (line ends as \n) without the echo of a line of ours, whole
    or cut short at any point past its first eight bytes, and however the
    board's line editor wrapped it."""
    head = line[:8]
    kept = bytearray()
    at = 0
    while True:
        found = data.find(head, at)
        if found < 0:
            return bytes(kept + data[at:])
        ours, theirs = len(head), found + len(head)
        while ours < len(line) and theirs < len(data):
            if data[theirs] == line[ours]:
                ours += 1
            elif data[theirs] != ord("\n"):   # not a wrap: the echo ended
                break
            theirs += 1
        kept += data[at:found]
        at = theirs


def _hex_bytes(text: bytes) -> bytes:
    return bytes(int(token, 16) for token in text.split() if re.fullmatch(rb"[0-9a-f]{2}", token))
