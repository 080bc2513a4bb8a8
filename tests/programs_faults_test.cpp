// Faults during a run: signals, descriptors above 1024, rates that give the
// drain wait no bound of its own, and memory errors under valgrind. Each
// run must end normally within the program's own time bounds.
#include "process.h"
#include "programs.h"
#include "pty_pair.h"
#include "simulated_module.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace programs;

namespace {

void expectNormalEnd(const RunResult& r)
{
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
}

using Faults = ProgramOnPty;

TEST_F(Faults, StoppedAndContinuedDuringTheThrowAway)
{
    module.answerFrames(countingBytes(4));
    RunOptions options = drained();
    options.signals = {{1.0, SIGSTOP}, {2.0, SIGCONT}};
    const RunResult r = run(rebootDrained, options);
    expectNormalEnd(r);
    EXPECT_EQ(r.out, "jixin reboot success 4.\n");
    // The budget is a deadline: time spent stopped counts against it. qemu's
    // user-mode emulation restarts an interrupted poll with its whole
    // timeout, so there the second stopped is added once more.
    const double restartedByEmulator = underEmulator() ? 1.3 : 0.0;
    EXPECT_GE(r.seconds, 4.0 - 0.1);
    EXPECT_LE(r.seconds, 4.0 + 0.5 + restartedByEmulator);
}

TEST_F(Faults, StoppedAndContinuedDuringTheReplyWait)
{
    module.answerFrames(countingBytes(4), 0.5);
    RunOptions options = drained();
    options.signals = {{3.2, SIGSTOP}, {3.8, SIGCONT}};
    const RunResult r = run(rebootDrained, options);
    expectNormalEnd(r);
    EXPECT_EQ(r.out, "jixin reboot success 4.\n");
    EXPECT_EQ(module.receivedBytes(), frames(1));
}

TEST_F(Faults, StoppedAndContinuedDuringAWatchWindow)
{
    // The stop falls well inside the second window. The byte comes after the
    // latest end of that window (qemu-user restarts the interrupted poll with
    // its whole second, ending it near 5.55 s) and inside the third either way.
    module.sendAt(5.75, bytesOf({0x7e}));
    RunOptions options;
    options.signals = {{4.45, SIGSTOP}, {4.55, SIGCONT}};
    const RunResult r = run(watch, options);
    expectNormalEnd(r);
    EXPECT_EQ(r.out, progressLines(2) + "cmd Buffers: [ 0x7e ]\njixin checking finish \n");
}

TEST_F(Faults, PortAboveDescriptor1024ForTheWatcher)
{
    module.sendAt(3.5, bytesOf({0x01, 0x02}));
    RunOptions options;
    options.inheritedDescriptors = 1100;
    const RunResult r = run(watch, options);
    expectNormalEnd(r);
    EXPECT_EQ(r.out, "cmd Buffers: [ 0x01 0x02 ]\njixin checking finish \n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Faults, PortAboveDescriptor1024ForTheSender)
{
    module.answerFrames(countingBytes(6));
    RunOptions options = drained();
    options.inheritedDescriptors = 1100;
    const RunResult r = run(rebootDrained, options);
    expectNormalEnd(r);
    EXPECT_EQ(r.out, "jixin reboot success 6.\n");
}

// Rates that give 1152000 / rate no positive bound: the drain wait falls
// back to the slowest table rate's 3840 polls instead of dividing by zero
// or waiting forever on a transmitter that never empties.
class UnboundedRates : public ProgramOnPty, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnboundedRates, BusyTransmitterStillEnds)
{
    RunOptions options;
    options.limitSeconds = 40;
    options.environment = {"JIXIN_TEST_LSR=busy"};
    const RunResult r = run(rebootDrained, options, GetParam());
    expectNormalEnd(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(module.receivedBytes(), frames(3));
    // Three seconds, then three attempts of at least 3.84 s of polls and 1 s.
    EXPECT_GE(r.seconds, 3 + 3 * (3.84 + 1.0) - 0.1);
    EXPECT_LE(r.seconds, 30);
}

INSTANTIATE_TEST_SUITE_P(Rates, UnboundedRates,
                         ::testing::Values("0", "not-a-number", "-9600", "2000000", "99999999999"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("case_") + std::to_string(info.index);
                         });

// ---- valgrind ---------------------------------------------------------

bool valgrindUsable()
{
    // Not under the sanitizers (they and valgrind exclude each other) nor
    // under an emulator.
    return !underEmulator() && !JIXIN_TEST_SANITIZED &&
           access("/usr/bin/valgrind", X_OK) == 0;
}

RunResult underValgrind(std::vector<std::string> argv, RunOptions options)
{
    argv.insert(argv.begin(), {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                               "--errors-for-leak-kinds=definite", "--track-fds=no"});
    options.limitSeconds = 60;
    return runProgram(argv, options);
}

TEST(Valgrind, StartupPathsAreClean)
{
    if (!valgrindUsable()) {
        GTEST_SKIP() << "valgrind is not usable in this build";
    }
    const std::vector<std::vector<std::string>> runs = {
        {reboot},
        {watch, "/nonexistent/ttyS9", "9600", "8", "0", "0"},
        {reboot, "/dev/null", "99999999999", "x", "-1", "%n"},
    };
    for (const auto& argv : runs) {
        const RunResult r = underValgrind(argv, {});
        EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 255) << r.err;
        EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
    }
}

TEST(Valgrind, WholeExchangesAreClean)
{
    if (!valgrindUsable()) {
        GTEST_SKIP() << "valgrind is not usable in this build";
    }
    {
        Pty pty;
        SimulatedModule module(pty);
        module.answerFrames(countingBytes(4));
        module.start();
        const RunOptions options = drained();
        const RunResult r = underValgrind({rebootDrained, pty.path(), "115200", "8", "0", "0"}, options);
        module.stop();
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, "jixin reboot success 4.\n");
    }
    {
        Pty pty;
        SimulatedModule module(pty);
        module.sendAt(4.0, bytesOf({0x80, 0xff})).hangUpAt(6.0);
        module.start();
        const RunResult r = underValgrind({watch, pty.path(), "0", "9", "9", "3"}, {});
        module.stop();
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "Unsupported parity\nUnsupported stop bits(3)\n");
    }
}

} // namespace
