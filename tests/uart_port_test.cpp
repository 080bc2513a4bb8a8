// Opening, raw mode and closing, on pseudo-terminals.
#include "UART.h"
#include "line_shim.h"
#include "pty_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

using testsupport::openDescriptorCount;
using testsupport::Pty;

namespace {

// Checks what opening and closing a port does to the terminal line and to the process's
// descriptors, with a pseudo-terminal in place of a device. googletest builds a new fixture for
// each test, so each starts with an unopened UART, and SetUp() clears the line_shim state that
// would otherwise carry over. Results are read from outside the UART: settings through the slave
// descriptor, bytes through the pseudo-terminal, leaks by counting descriptors before and after.
// Tests close the port themselves, because destroying a UART leaves its descriptor open.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override { line_shim::reset(); }
    Pty pty;
    UART uart;
};

// Settings belong to the terminal and not to one descriptor, so reading them through the slave
// shows what the UART set through its own. EXPECT is used because ASSERT cannot return from a
// function with a result; after a failure the caller gets a zeroed record.
termios settingsOf(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

TEST_F(PortTest, FreshObjectReportsNothingRecorded)
{
    EXPECT_EQ(uart.getBaudrate(), -1);
    EXPECT_EQ(uart.getDatabits(), -1);
    EXPECT_EQ(uart.getStopbits(), -1);
    EXPECT_EQ(uart.getParity(), -1);
}

TEST_F(PortTest, OpenPutsTheLineIntoRawMode)
{
    // Start from a cooked line so that every flag has something to clear.
    termios cooked = settingsOf(pty.slave());
    cooked.c_iflag |= ICRNL | IXON | ISTRIP | INPCK;
    cooked.c_oflag |= OPOST | ONLCR | OCRNL;
    cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    // The flags that open() must switch on are cleared here, the opposite of the lines above, so
    // that finding them set later proves something.
    cooked.c_cflag &= ~(CLOCAL | HUPCL);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &cooked), 0);

    ASSERT_TRUE(uart.open(pty.path().c_str()));
    const termios raw = settingsOf(pty.slave());

    EXPECT_EQ(raw.c_iflag, 0u);
    for (tcflag_t flag : {OPOST, OLCUC, ONLCR, ONOCR, OCRNL, ONLRET}) {
        EXPECT_EQ(raw.c_oflag & flag, 0u) << "output flag " << flag;
    }
    for (tcflag_t flag : {ICANON, ECHO, ECHOE, ISIG}) {
        EXPECT_EQ(raw.c_lflag & flag, 0u) << "local flag " << flag;
    }
    // IEXTEN was set in the cooked record, so its survival shows that open() edits the existing
    // flags and does not write a fresh local-flag word.
    EXPECT_NE(raw.c_lflag & IEXTEN, 0u) << "local flags outside the list stay as they were";
    for (tcflag_t flag : {CLOCAL, CREAD, HUPCL}) {
        EXPECT_NE(raw.c_cflag & flag, 0u) << "control flag " << flag;
    }
    EXPECT_EQ(raw.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 0);
    // With VMIN 0 a read returns as soon as a byte is there; VTIME counts tenths of a second, so
    // 30 ends an empty read after 3 seconds.
    EXPECT_EQ(raw.c_cc[VTIME], 30);
    uart.close();
}

TEST_F(PortTest, OpenFlushesTwiceAroundTheChangeAndAppliesOnce)
{
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    // A single "set" means the options reach the driver in one step, never half applied. The last
    // "get" reads the record back after it.
    EXPECT_EQ(line_shim::calls(), (std::vector<std::string>{"get", "flush-io", "flush-io", "set", "get"}));
    uart.close();
}

TEST_F(PortTest, OpenDiscardsInputThatWasWaiting)
{
    // Written before open(), so the bytes already sit in the line's input queue when the flush
    // comes. The timeout of 0 below still waits about half a second, long enough to notice bytes
    // that survived.
    pty.write({'o', 'l', 'd'});
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    unsigned char buffer[8] = {};
    EXPECT_EQ(uart.receive(buffer, 8, 0), 0);
    uart.close();
}

TEST_F(PortTest, BytesPassUnchangedAndUnechoed)
{
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    // Carriage return, newline, interrupt, XON/XOFF, erase, NUL and 0xff
    // would all be translated or acted on by a cooked line.
    const std::vector<unsigned char> awkward = {'\r', '\n', 0x03, 0x11, 0x13, 0x7f, 0x00, 0xff, 0x1a, 0x04};
    // This has to follow open(), whose flush would throw the bytes away. Asking for exactly 10
    // bytes lets receive() return when the last one is in.
    pty.write(awkward);
    std::vector<unsigned char> got(awkward.size());
    ASSERT_EQ(uart.receive(got.data(), static_cast<int>(got.size()), 1), static_cast<int>(got.size()));
    EXPECT_EQ(got, awkward);
    EXPECT_TRUE(pty.readFor(0.2).empty()) << "nothing may be echoed back";

    // The result is not checked: on a pseudo-terminal send() delivers the bytes but answers -1, as
    // the transfer tests show.
    uart.send(awkward.data(), static_cast<int>(awkward.size()));
    EXPECT_EQ(pty.readFor(0.5), awkward);
    uart.close();
}

TEST_F(PortTest, MissingDeviceFailsSilently)
{
    const int before = openDescriptorCount();
    // Both descriptor counts are taken outside the capture, which holds a descriptor of its own
    // while it runs.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(uart.open("/nonexistent/ttyS9"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    uart.close();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(PortTest, UnnamedDeviceFailsSilently)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(uart.open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PortTest, NamedDeviceIsOpenedWithoutArgument)
{
    uart.setDeviceName(pty.path());
    EXPECT_TRUE(uart.open());
    uart.close();
}

TEST_F(PortTest, TheLastNameGivenIsTheOneOpened)
{
    uart.setDeviceName("/nonexistent/ttyS9");
    uart.setDeviceName(pty.path());
    EXPECT_TRUE(uart.open());
    uart.close();
    // A name set after a successful open and close must count too: open() goes by the current
    // name, not by the one that worked before.
    uart.setDeviceName("/nonexistent/ttyS9");
    EXPECT_FALSE(uart.open());
}

TEST_F(PortTest, OpensReadWriteAndBlocking)
{
    // Opened without waiting for a carrier, then blocking again: every
    // transfer waits as on a port opened with O_RDWR alone.
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    // Status flags belong to one open file description, so they must be asked of the port's own
    // descriptor; pty.slave() was opened separately and would show its own flags.
    const int fd = pty.heldElsewhere();
    ASSERT_NE(fd, -1);
    const int flags = fcntl(fd, F_GETFL);
    // The access mode is a value within a mask, not a set of single bits, so it is compared whole.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    for (int flag : {O_NONBLOCK, O_APPEND, O_SYNC, O_ASYNC}) {
        EXPECT_EQ(flags & flag, 0) << "status flag " << flag;
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "not close-on-exec";
    uart.close();
}

TEST_F(PortTest, NeverBecomesTheControllingTerminal)
{
    // A session leader without a terminal, as a service's main process is:
    // a port it opened as its terminal would kill it with its hang-up.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        UART port;
        // setsid() comes first because only a session leader without a terminal can acquire one by
        // opening it. It cannot fail for being a group leader, since a forked child is not one.
        const bool opened = setsid() != -1 && port.open(pty.path().c_str());
        // /dev/tty opens only for a process that has a controlling terminal, which makes it the
        // probe.
        const bool ownsTerminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC) != -1;
        // _exit() keeps the child from running the parent's exit handlers and test reporting. A
        // failed open gives 2 and takes precedence, as the terminal probe means nothing then.
        _exit(!opened ? 2 : ownsTerminal ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not open the port in a session of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the port became the session's controlling terminal";
}

TEST_F(PortTest, ClosedPortForgetsItsDescriptor)
{
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    uart.close();
    // The next descriptor opened takes the number the port had: neither a
    // second close nor an open that fails may touch it.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(other, -1);
    uart.close();
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "a second close closed another file";
    EXPECT_FALSE(uart.open("/nonexistent/ttyS9"));
    EXPECT_NE(fcntl(other, F_GETFD), -1) << "an open after close closed another file";
    ::close(other);
}

TEST_F(PortTest, NonTerminalReportsAndKeepsItsDescriptorUntilClose)
{
    const int before = openDescriptorCount();
    testing::internal::CaptureStderr();
    // /dev/null opens but has no terminal settings, so open() fails after it already holds a
    // descriptor. Hence one more is counted until close(), unlike with a missing device.
    EXPECT_FALSE(uart.open("/dev/null"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getattr error: Inappropriate ioctl for device\n");
    EXPECT_EQ(openDescriptorCount(), before + 1);
    uart.close();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(PortTest, RefusedSettingsReportAndKeepTheDescriptor)
{
    const int before = openDescriptorCount();
    // Must be armed before open(), which applies the settings itself.
    line_shim::failApply(EIO);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(uart.open(pty.path().c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "setattr error: Input/output error\n");
    EXPECT_EQ(openDescriptorCount(), before + 1);
    uart.close();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(PortTest, CloseIsHarmlessWhenNothingIsOpen)
{
    const int before = openDescriptorCount();
    uart.close();
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    uart.close();
    uart.close();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(PortTest, ReopeningReleasesThePreviousDescriptor)
{
    const int before = openDescriptorCount();
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    // One more than before, not two: the second open() released the first descriptor.
    EXPECT_EQ(openDescriptorCount(), before + 1);
    uart.close();
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(PortTest, DestructorLeavesTheDescriptorOpen)
{
    const int before = openDescriptorCount();
    {
        UART scoped;
        ASSERT_TRUE(scoped.open(pty.path().c_str()));
    }
    EXPECT_EQ(openDescriptorCount(), before + 1);
    // Release the descriptor the object left behind.
    const int left = pty.heldElsewhere();
    if (left != -1) {
        close(left);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

} // namespace
