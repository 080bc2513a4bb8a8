// send() and receive() against a scripted far side on a pseudo-terminal.
#include "UART.h"
#include "line_shim.h"
#include "pty_pair.h"
#include "simulated_module.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

using testsupport::bytesOf;
using testsupport::countingBytes;
using testsupport::Pty;
using testsupport::reboot_frame;
using testsupport::SimulatedModule;

namespace {

// Wide enough for a loaded machine or an emulator, narrow enough to tell a
// one-second window from a three-second budget.
constexpr double early = 0.05;
// Added to the expected time as the upper limit: a case of 1.0 s passes from 0.95 to 1.35 s. For a
// case of 0 s the lower limit is negative and only this one counts.
constexpr double late = 0.35;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system time of the calling thread alone, so a simulated module's thread does not add
// to it. Time spent asleep does not count, which lets a caller tell sleeping from spinning.
double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each test starts with an open port. The shim is reset before open(), so that a failure armed
// earlier cannot hit it, and again after close(), because the tests below that use no fixture do
// not reset it. If the open fails, googletest skips the test body.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        line_shim::reset();
        ASSERT_TRUE(uart.open(pty.path().c_str()));
    }
    void TearDown() override
    {
        uart.close();
        line_shim::reset();
    }
    // Whatever is still buffered on the port, without waiting.
    int leftOver()
    {
        unsigned char rest[64];
        // Timeout 0 means one read, and 64 bytes is ample for the 8 at most that the table leaves.
        // With nothing buffered the call lasts about half a second.
        return uart.receive(rest, sizeof rest, 0);
    }
    Pty pty;
    UART uart;
};

struct Burst {
    // Seconds from the module's start; not used for bursts in `waiting`, which are written before
    // the module exists.
    double at;
    int count;
};

struct ReceiveCase {
    const char* name;
    std::vector<Burst> waiting;  // written before the call
    std::vector<Burst> script;   // written during the call
    double hangUpAt;             // < 0: never
    // As given to receive(): whole seconds, 0 for a single read within half a second, -1 for no
    // limit.
    int timeout;
    int expected;
    double seconds;
    int leftOver;                // still buffered afterwards
};

// googletest prints a parameter through this operator in its messages; without it they would show
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const ReceiveCase& c)
{
    return os << c.name;
}

class ReceiveTable : public TransferTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTable, CollectsWithinOneBudget)
{
    const ReceiveCase& c = GetParam();
    // Consecutive byte values across bursts, so the order can be checked.
    int next = 1;
    // Every byte of the case in the order written. Whatever count receive() returns, its bytes
    // must be the first ones of this list.
    std::vector<unsigned char> sent;
    for (const Burst& b : c.waiting) {
        const auto bytes = countingBytes(b.count, next);
        next += b.count;
        pty.write(bytes);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    SimulatedModule module(pty);
    for (const Burst& b : c.script) {
        const auto bytes = countingBytes(b.count, next);
        next += b.count;
        module.sendAt(b.at, bytes);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    if (c.hangUpAt >= 0) {
        module.hangUpAt(c.hangUpAt);
    }
    // The filler cannot be mistaken for data: the longest case sends the values 1 to 20, far below
    // 0xEE.
    std::vector<unsigned char> buffer(12, 0xEE);
    // The module's script counts from its own start: taken first, this
    // clock can never see its bytes early, however long the start takes.
    const auto start = std::chrono::steady_clock::now();
    module.start();
    const int got = uart.receive(buffer.data(), 12, c.timeout);
    const double elapsed = secondsSince(start);

    EXPECT_EQ(got, c.expected);
    EXPECT_GE(elapsed, c.seconds - early);
    EXPECT_LE(elapsed, c.seconds + late);
    // Stops the test on a negative result, which would otherwise become an iterator before the
    // start of the buffer.
    ASSERT_GE(got, 0);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + got),
              std::vector<unsigned char>(sent.begin(), sent.begin() + got));
    if (got < 12) {
        EXPECT_EQ(buffer[static_cast<size_t>(got)], 0xEE) << "nothing past the count is written";
    }
    // stop() plays out the script first, so bytes due after receive() returned are counted as
    // well, such as the 4 at 1.5 s in two_reads_at_most. After a hang-up the line is gone and
    // there is nothing to count.
    if (c.hangUpAt < 0) {
        module.stop();
        EXPECT_EQ(leftOver(), c.leftOver);
    }
}

// Each call asks for 12 bytes and makes at most two reads within one budget. In two_reads_at_most
// it takes 5 at once and 3 at 0.5 s, then returns 8 although time is left. In
// second_wait_gets_what_the_first_left the first 5 bytes come at 2.0 s, leaving 1.0 s of the 3 for
// the second wait, so it returns 5 at 3.0 s. A timeout of 0 allows one read only, so the 7 bytes
// at 0.2 s stay behind.
INSTANTIATE_TEST_SUITE_P(
    Budgets, ReceiveTable,
    ::testing::Values(
        ReceiveCase{"silent_half_second", {}, {}, -1, 0, 0, 0.5, 0},
        ReceiveCase{"silent_three_seconds", {}, {}, -1, 3, 0, 3.0, 0},
        ReceiveCase{"twenty_waiting_half_second_budget", {{0, 20}}, {}, -1, 0, 12, 0.0, 8},
        ReceiveCase{"twenty_waiting_one_second_budget", {{0, 20}}, {}, -1, 1, 12, 0.0, 8},
        ReceiveCase{"one_read_only_without_budget", {{0, 5}}, {{0.2, 7}}, -1, 0, 5, 0.0, 7},
        ReceiveCase{"five_then_seven_a_second_later", {{0, 5}}, {{1.0, 7}}, -1, 3, 12, 1.0, 0},
        ReceiveCase{"two_reads_at_most", {{0, 5}}, {{0.5, 3}, {1.5, 4}}, -1, 3, 8, 0.5, 4},
        ReceiveCase{"second_wait_gets_what_the_first_left", {}, {{2.0, 5}}, -1, 3, 5, 3.0, 0},
        ReceiveCase{"no_limit", {}, {{1.0, 3}, {1.5, 3}}, -1, -1, 6, 1.5, 0},
        ReceiveCase{"end_of_file", {{0, 5}}, {}, 0.5, 3, 5, 0.5, 0}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST_F(TransferTest, TwoReadsLeaveTheRestForTheNextCall)
{
    SimulatedModule module(pty);
    module.sendAt(0.0, countingBytes(5)).sendAt(0.5, countingBytes(3, 6)).sendAt(1.5, countingBytes(4, 9));
    module.start();
    unsigned char buffer[12] = {};
    ASSERT_EQ(uart.receive(buffer, 12, 3), 8);
    // The second call begins at about 0.5 s with a budget of its own, so it still catches the
    // burst at 1.5 s. It writes from the start of the buffer again, over the first call's bytes.
    ASSERT_EQ(uart.receive(buffer, 12, 3), 4);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 4), countingBytes(4, 9));
}

TEST_F(TransferTest, NothingToReadReturnsAtOnce)
{
    for (int len : {0, -1, INT_MIN}) {
        unsigned char buffer[1] = {0x5A};
        const auto start = std::chrono::steady_clock::now();
        // With no time limit on a silent line, any wait would hang the test; returning at all
        // shows that the length is checked first.
        EXPECT_EQ(uart.receive(buffer, len, -1), 0) << len;
        EXPECT_LT(secondsSince(start), 0.05) << len;
        EXPECT_EQ(buffer[0], 0x5A);
    }
}

TEST(TransferClosed, ReceiveOnAClosedPortFails)
{
    UART closed;
    unsigned char buffer[4];
    // Cleared so that the EBADF below can only come from this call.
    errno = 0;
    EXPECT_LT(closed.receive(buffer, 4, -1), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(TransferClosed, ReceiveOnADescriptorClosedBehindTheObjectFails)
{
    // The wait itself finds the descriptor invalid: its failure is the
    // result, at once, whatever the budget.
    Pty pty;
    UART uart;
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    // The descriptor number is closed without the UART knowing. Nothing may open a file between
    // that close and receive(), or the freed number would be valid again.
    const int fd = pty.heldElsewhere();
    ASSERT_NE(fd, -1);
    ::close(fd);
    // A byte is waiting on the line, so the result must be the failure and not an empty or
    // successful read.
    pty.write(bytesOf({0x42}));
    unsigned char buffer[4] = {};
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.receive(buffer, 4, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_LT(secondsSince(start), 0.5);
}

// Fills every descriptor number below 1024 so that the port lands above.
class HighDescriptors {
public:
    // open() hands out the lowest free number, so opening until 1030 comes up leaves no gap below
    // it. That last descriptor is closed again, and the next open in the process gets 1030. If the
    // limit stops the loop earlier, nextDescriptor() reveals it.
    HighDescriptors()
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        saved_ = limit;
        // A process may raise its soft limit as far as the hard one without privilege; asking for
        // more would make setrlimit() fail.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fd >= 1030) {
                if (fd >= 0) {
                    ::close(fd);
                }
                break;
            }
            fillers_.push_back(fd);
        }
    }
    ~HighDescriptors()
    {
        for (int fd : fillers_) {
            ::close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HighDescriptors(const HighDescriptors&) = delete;
    HighDescriptors& operator=(const HighDescriptors&) = delete;

    // Tells which number the next open will get, as long as nothing else is opened in between.
    // When no descriptor is left it returns -1, which fails the caller's check.
    static int nextDescriptor()
    {
        const int fd = ::open("/dev/null", O_RDONLY);
        ::close(fd);
        return fd;
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

TEST(TransferHighDescriptor, ReceiveWorksAbove1024)
{
    // Declared before the fill, so that the pseudo-terminal is set up while low numbers are still
    // free and the port is what lands above 1024.
    Pty pty;
    HighDescriptors fill;
    ASSERT_GE(HighDescriptors::nextDescriptor(), 1024) << "the hard descriptor limit is too low here";
    UART uart;
    ASSERT_TRUE(uart.open(pty.path().c_str()));

    unsigned char buffer[12] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.receive(buffer, 12, 0), 0);
    EXPECT_NEAR(secondsSince(start), 0.5, 0.3);

    pty.write(bytesOf({0x10, 0x20, 0x30}));
    start = std::chrono::steady_clock::now();
    // Three bytes do not fill the request for 12, so the call waits out the rest of its one-second
    // budget before it returns them.
    EXPECT_EQ(uart.receive(buffer, 12, 1), 3);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 3), bytesOf({0x10, 0x20, 0x30}));
    EXPECT_NEAR(secondsSince(start), 1.0, 0.3);
    uart.close();
}

// The wait for the transmitter asks for a line status that a pseudo-terminal cannot give. The -1
// therefore does not mean that nothing was sent: the whole frame has already gone out.
TEST_F(TransferTest, SendOnAPseudoTerminalDeliversButCannotDrain)
{
    EXPECT_EQ(uart.send(reboot_frame.data(), static_cast<int>(reboot_frame.size())), -1);
    EXPECT_EQ(pty.readFor(0.5), reboot_frame);
}

TEST_F(TransferTest, SendReportsAFailedStatusQueryAfterWriting)
{
    line_shim::failLineStatus(EIO);
    EXPECT_EQ(uart.send(reboot_frame.data(), static_cast<int>(reboot_frame.size())), -1);
    // One query only: a failed one ends the wait and is not repeated.
    EXPECT_EQ(line_shim::lineStatusQueries(), 1);
    EXPECT_EQ(pty.readFor(0.5), reboot_frame);
}

TEST_F(TransferTest, SendGoesOnFromWhereAShortWriteStopped)
{
    // A driver that takes 3 bytes a write: 3, 3, then the last 2, each
    // write asked for what is left.
    line_shim::answerLineStatus(0);
    line_shim::limitWrites(3);
    // The result is the total over the three writes, 3 + 3 + 2, not the count of the last.
    EXPECT_EQ(uart.send(reboot_frame.data(), static_cast<int>(reboot_frame.size())), 8);
    EXPECT_EQ(line_shim::writes(), (std::vector<int>{8, 5, 2}));
    EXPECT_EQ(pty.readFor(0.5), reboot_frame);
}

TEST_F(TransferTest, SendOfNothingStillWaitsForTheTransmitter)
{
    // Two busy answers and then an empty one make the three queries expected below, even though no
    // byte was written.
    line_shim::answerLineStatus(2);
    EXPECT_EQ(uart.send(reboot_frame.data(), 0), 0);
    EXPECT_EQ(line_shim::lineStatusQueries(), 3);
    EXPECT_TRUE(pty.readFor(0.2).empty());
}

// The usable rates follow 1152000 / rate: 115200 gives 10 and 9600 gives 120. Zero and negative
// rates cannot be divided by sensibly, and 2000000 would round down to no polls at all; these get
// 3840, the limit for 300.
TEST(DrainPollLimit, FollowsTheRateWithAFloorForUnusableRates)
{
    const std::pair<int, int> cases[] = {{115200, 10},  {57600, 20},   {9600, 120},     {300, 3840},
                                         {1152000, 1},  {1, 1152000},  {0, 3840},       {-1, 3840},
                                         {-9600, 3840}, {2000000, 3840}, {INT_MAX, 3840}, {INT_MIN, 3840}};
    for (const auto& [rate, limit] : cases) {
        EXPECT_EQ(UART::drainPollLimit(rate), limit) << rate;
    }
}

struct DrainCase {
    const char* name;
    int rate;        // < -1: leave unset
    int busyPolls;   // < 0: never empties
    int queries;
};

std::ostream& operator<<(std::ostream& os, const DrainCase& c)
{
    return os << c.name;
}

class DrainTable : public TransferTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTable, SleepsBetweenQueriesUpToTheBound)
{
    const DrainCase& c = GetParam();
    // A rate of -2 skips the setter, so that case runs on a port where no rate was ever set; 0
    // does go through the setter.
    if (c.rate >= -1) {
        uart.setBaudrate(c.rate);
    }
    line_shim::answerLineStatus(c.busyPolls);
    const double cpuBefore = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Giving up on a transmitter that stays busy is not a failure: the written count of 8 comes
    // back in those cases too.
    EXPECT_EQ(uart.send(reboot_frame.data(), static_cast<int>(reboot_frame.size())), 8);
    const double elapsed = secondsSince(start);
    const double cpu = threadCpuSeconds() - cpuBefore;

    EXPECT_EQ(line_shim::lineStatusQueries(), c.queries);
    // About a millisecond between queries: asleep, not spinning.
    EXPECT_GE(elapsed, (c.queries - 1) * 0.001);
    // Only the cases with 120 and 3840 queries last long enough for the CPU share to mean
    // anything.
    if (c.queries > 50) {
        EXPECT_LT(cpu, elapsed / 4) << "the drain wait must sleep, not spin";
    }
    EXPECT_EQ(pty.readFor(0.3), reboot_frame);
}

// Five busy polls need a sixth query to find the transmitter empty, while a line that never
// empties is asked exactly as often as drainPollLimit() allows for its rate.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DrainTable,
    ::testing::Values(DrainCase{"empty_at_once", 9600, 0, 1},
                      DrainCase{"empties_after_five_busy_polls", 9600, 5, 6},
                      DrainCase{"busy_at_115200_gives_up_after_10", 115200, -1, 10},
                      DrainCase{"busy_at_9600_gives_up_after_120", 9600, -1, 120},
                      DrainCase{"busy_at_rate_0_falls_back_to_3840", 0, -1, 3840},
                      DrainCase{"busy_with_no_rate_recorded_falls_back", -2, -1, 3840}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

} // namespace
