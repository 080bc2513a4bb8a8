"""Drives a board, real or emulated, through its serial console (or its
shell over SSH), with the simulated jixin module on its module port: what
scripts/board, the board cases and the benchmarks share.

Modules, each using only those above it:
  errors       BoardError and its kinds, and UsageError: one line that says what to do
  line         what every line is: its settings, the Line protocol, what reaching it takes, the Transport record
  local        a tty device of the host, by its path
  network      a lab's exporter's line, by its URL (RFC 2217, raw TCP): one Transport each
  programs     what the tool knows of the programs: names, codes, lines, statuses
  ssh          a board's shell over SSH, as a console line: its Transport, options and check
  address      the transports' registry by scheme; where a line is and the line it opens
  console      a console's bytes with their arrival times, and its transcript
  shell        the board's shell: prompt, login, and the command protocol
  transfer     files sent over the shell, decoded and checked on the board
  builds       which build for which board; building, stripping, packaging
  module       the module line: the simulated module on the host or the board
  facts        what is known of a board: plain data, read without the board
  board        what a case sees (commands, module, port), optional abilities, and reach from any lines
  holders      who holds the module's port on a board, and why a user cannot open it
  install      a build's programs sent to a board and checked there
  machines     the emulated machines' table
  description  a board as a lab describes it: typed records, from a file or the command line
  labgrid_env  a board as a lab's labgrid environment describes it, read into a description
  options      the command line of scripts/board and the board suite, made a description
  plan         what a description says of a board before it is reached: its facts, made once
  present      the board's line and an upload's progress, on the terminal
  distro       a Debian userland for an emulated machine
  images       Debian's kernels and packages, and each machine's initramfs
  emulator     QEMU running a machine: its lines, as a lab gives a real board's
  bringup      from a description to a board ready for commands: the lab's lines or an emulator's, one reach
  lava         an emulated machine exported in a folder a LAVA worker runs (its module and the script that starts it), a job's results
and on their own: cable (a serial cable played on the host), hostboard (a
board played on the host, behind a cable, its busybox from images where the host's ignores the PATH), host (what a run starts, its folders,
the signals that stop it, and lock files) and interpreter (a Python that has pyserial).
"""
