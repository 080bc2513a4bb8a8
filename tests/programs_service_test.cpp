// Both programs as a service manager, a boot script or a watchdog starts
// them: a standard descriptor closed, and a session of their own whose
// port hangs up.
#include "process.h"
#include "programs.h"
#include "pty_pair.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace programs;

namespace {

// ---- A standard descriptor closed ------------------------------------------

struct ClosedCase {
    const char* name;
    const std::string* program;
    int closed;
    RunOptions options;
    std::string out;  // what reaches standard output when it is open
    int framesReceived;
};

std::ostream& operator<<(std::ostream& os, const ClosedCase& c)
{
    return os << c.name;
}

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

// The port must not take the closed number: the module hears the frames and
// nothing else, and the watcher sends it nothing at all.
TEST_P(ClosedDescriptor, TheModuleHearsOnlyTheFrames)
{
    const ClosedCase& c = GetParam();
    Pty pty;
    SimulatedModule module(pty);
    if (c.program == &watch) {
        module.sendAt(3.5, bytesOf({0x01, 0x02}));
    } else {
        module.answerFrames(countingBytes(4));
    }
    RunOptions options = c.options;
    options.closedDescriptor = c.closed;
    options.atSpawn = [&module] { module.start(); };
    const RunResult r = runProgram({*c.program, pty.path(), "115200", "8", "0", "0"}, options);
    module.stop();

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(c.framesReceived));
    EXPECT_EQ(r.out, c.closed == 1 ? "" : c.out);
    EXPECT_EQ(r.err, "");
}

const std::string answered = "jixin reboot success 4.\n";
const std::string undrained =
    "Uart send failed! return -1.\nUart send failed! return -1.\nUart send failed! return -1.\n";
const std::string dumped = "cmd Buffers: [ 0x01 0x02 ]\njixin checking finish \n";

const ClosedCase closedCases[] = {
    {"reboot_input", &rebootDrained, 0, drained(), answered, 1},
    {"reboot_output", &rebootDrained, 1, drained(), answered, 1},
    {"reboot_error", &rebootDrained, 2, drained(), answered, 1},
    // A driver without the status query: the failure lines went to the
    // module after every frame.
    {"reboot_output_undrained", &reboot, 1, {}, undrained, 3},
    {"watch_input", &watch, 0, {}, dumped, 0},
    {"watch_output", &watch, 1, {}, dumped, 0},
    {"watch_error", &watch, 2, {}, dumped, 0},
};

INSTANTIATE_TEST_SUITE_P(Service, ClosedDescriptor, ::testing::ValuesIn(closedCases),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

// ---- The port hangs up -----------------------------------------------------

struct HangUpCase {
    const char* name;
    const std::string* program;
    bool ownSession;
    double hangUpAt;
    size_t framesHeard;
    std::string out;
    double atMostSeconds;
};

std::ostream& operator<<(std::ostream& os, const HangUpCase& c)
{
    return os << c.name;
}

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

// A session leader (a service's main process) ends as a program started
// from a shell does: the hang-up is the port's end of file, not its signal.
TEST_P(HangUp, EndsNormallyWithItsLines)
{
    const HangUpCase& c = GetParam();
    Pty pty;
    SimulatedModule module(pty);
    module.hangUpAt(c.hangUpAt);
    RunOptions options = c.program == &rebootDrained ? drained() : RunOptions{};
    options.ownSession = c.ownSession;
    options.limitSeconds = 200;
    options.atSpawn = [&module] { module.start(); };
    const RunResult r = runProgram({*c.program, pty.path(), "115200", "8", "0", "0"}, options);
    module.stop();

    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(module.frameTimes().size(), c.framesHeard);
    EXPECT_LE(r.seconds, c.atMostSeconds);
}

// After a hang-up during the first reply wait the frames cannot be written:
// each later attempt reports a short send. A hung-up line reads as end of
// file: every remaining window is empty.
const std::string shortSends = "Uart send failed! return 0.\nUart send failed! return 0.\n";
const std::string allWindowsEmpty = progressLines(180) + "jixin checking outtime \n";

const HangUpCase hangUpCases[] = {
    {"reboot_from_a_shell", &rebootDrained, false, 3.5, 1, shortSends, 6.6},
    {"reboot_leading_its_session", &rebootDrained, true, 3.5, 1, shortSends, 6.6},
    {"watch_from_a_shell", &watch, false, 4.5, 0, allWindowsEmpty, 5.6},
    {"watch_leading_its_session", &watch, true, 4.5, 0, allWindowsEmpty, 5.6},
};

INSTANTIATE_TEST_SUITE_P(Service, HangUp, ::testing::ValuesIn(hangUpCases),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

} // namespace
