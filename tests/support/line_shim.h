#ifndef TESTS_SUPPORT_LINE_SHIM_H
#define TESTS_SUPPORT_LINE_SHIM_H

#include <termios.h>

#include <string>
#include <vector>

// Test-only stand-in for the parts of the terminal driver a pseudo-terminal
// cannot play: it is linked with -Wl,--wrap for tcgetattr, tcsetattr,
// tcflush, ioctl and write. Left alone it passes every call through, except that
// programs linked with it read JIXIN_TEST_LSR at the first status query:
//   "empty"  - the transmitter is always empty
//   "busy"   - the transmitter never empties
//   "busy:N" - busy for N queries, then empty
namespace line_shim {

// Transmitter status answers. busyPolls < 0 means busy forever.
void answerLineStatus(int busyPolls);
void failLineStatus(int error);
int lineStatusQueries();

// Keeps terminal settings in memory instead of the driver, starting from
// `initial`, so that every flag asked for is accepted and read back.
void emulateSettings(const termios& initial);
// With emulated settings: a driver that keeps these control bits as they
// were whatever is asked, and says nothing (a USB bridge with no 6-bit
// characters keeps the old CSIZE).
void driverKeeps(tcflag_t cflagBits);
// Makes every tcsetattr fail with `error` (0: stop failing).
void failApply(int error);
// Makes every write take at most `maxBytes` (0: whole writes again), as a
// driver whose buffer is nearly full does.
void limitWrites(int maxBytes);
// Writes seen, each with the bytes it was asked to write.
const std::vector<int>& writes();
// Everything applied with tcsetattr, in order.
const std::vector<termios>& applied();
// The calls seen, in order: "get", "set", "flush-in", "flush-io", ...
const std::vector<std::string>& calls();

// Back to plain pass-through, with the logs emptied.
void reset();

} // namespace line_shim

#endif
