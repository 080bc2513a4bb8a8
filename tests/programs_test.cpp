// Both programs run as processes against a simulated module on a
// pseudo-terminal: exact output, exit status, bytes on the wire and time.
#include "process.h"
#include "programs.h"
#include "pty_pair.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace programs;

namespace {

const std::string sendFailedThrice =
    "Uart send failed! return -1.\nUart send failed! return -1.\nUart send failed! return -1.\n";
constexpr double early = 0.1;
constexpr double late = 0.6;

void expectDuration(const RunResult& r, double seconds)
{
    EXPECT_GE(r.seconds, seconds - early);
    EXPECT_LE(r.seconds, seconds + late);
}

// ---- Start-up: arguments, opening, configuring -------------------------

struct StartupCase {
    const char* name;
    const std::string* program;
    std::vector<std::string> args;  // "PTY" stands for the port's path
    std::string out;
    std::string err;
    int status;
    double seconds;
};

std::ostream& operator<<(std::ostream& os, const StartupCase& c)
{
    return os << c.name;
}

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, PrintsExactlyAndExits)
{
    const StartupCase& c = GetParam();
    Pty pty;
    SimulatedModule module(pty);
    std::vector<std::string> argv = {*c.program};
    for (const auto& a : c.args) {
        argv.push_back(a == "PTY" ? pty.path() : a);
    }
    RunOptions options;
    options.atSpawn = [&module] { module.start(); };
    const RunResult r = runProgram(argv, options);
    module.stop();

    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.signal, 0);
    expectDuration(r, c.seconds);
    // On a pseudo-terminal the sender's frames still go out even though the
    // drain wait cannot be answered.
    const bool ranExchange = c.out == sendFailedThrice;
    EXPECT_EQ(module.receivedBytes(), ranExchange ? frames(3) : std::vector<unsigned char>{});
}

const StartupCase startupCases[] = {
    {"reboot_no_arguments", &reboot, {}, usage, "", 255, 0},
    {"watch_no_arguments", &watch, {}, usage, "", 255, 0},
    {"reboot_four_arguments", &reboot, {"PTY", "9600", "8", "0"}, usage, "", 255, 0},
    {"watch_six_arguments", &watch, {"PTY", "9600", "8", "0", "0", "0"}, usage, "", 255, 0},
    {"reboot_missing_device", &reboot, {"/nonexistent/ttyS9", "9600", "8", "0", "0"},
     "Korbisk error,open uart[/nonexistent/ttyS9] failed!\n", "", 0, 0},
    {"watch_missing_device", &watch, {"/nonexistent/ttyS9", "9600", "8", "0", "0"},
     "Korbisk error,open uart[/nonexistent/ttyS9] failed!\n", "", 0, 0},
    {"format_characters_printed_as_they_are", &watch, {"/nonexistent/%s%n%x", "9600", "8", "0", "0"},
     "Korbisk error,open uart[/nonexistent/%s%n%x] failed!\n", "", 0, 0},
    {"reboot_not_a_terminal", &reboot, {"/dev/null", "9600", "8", "0", "0"},
     "Korbisk error,open uart[/dev/null] failed!\n", "getattr error: " + notATty + "\n", 0, 0},
    {"watch_not_a_terminal", &watch, {"/dev/null", "9600", "8", "0", "0"},
     "Korbisk error,open uart[/dev/null] failed!\n", "getattr error: " + notATty + "\n", 0, 0},
    {"parity_9_reported_then_runs", &reboot, {"PTY", "9600", "8", "9", "0"}, sendFailedThrice,
     "Unsupported parity\n", 0, 3},
    {"stop_bits_1_silent", &reboot, {"PTY", "9600", "8", "0", "1"}, sendFailedThrice, "", 0, 3},
    {"stop_bits_3_reported", &reboot, {"PTY", "9600", "8", "0", "3"}, sendFailedThrice,
     "Unsupported stop bits(3)\n", 0, 3},
    {"parity_set_before_stop_bits", &reboot, {"PTY", "9600", "9", "7", "-4"}, sendFailedThrice,
     "Unsupported parity\nUnsupported stop bits(-4)\n", 0, 3},
    {"baud_600_silent", &reboot, {"PTY", "600", "8", "0", "0"}, sendFailedThrice, "", 0, 3},
    {"baud_0_silent", &reboot, {"PTY", "0", "8", "0", "0"}, sendFailedThrice, "", 0, 3},
    {"baud_not_a_number_silent", &reboot, {"PTY", "fast", "8", "0", "0"}, sendFailedThrice, "", 0, 3},
    {"digits_then_letters", &reboot, {"PTY", "9600baud", "8bits", "0x", "0 "}, sendFailedThrice, "", 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Arguments, Startup, ::testing::ValuesIn(startupCases),
                         [](const ::testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// ---- The reboot sender ----------------------------------------------------

using Reboot = ProgramOnPty;

TEST_F(Reboot, AnsweredFirstFrameEndsTheAttempts)
{
    module.answerFrames(countingBytes(4), 0.05);
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "jixin reboot success 4.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(1));
    // Three seconds of throwing away, then the reply wait runs its second.
    expectDuration(r, 4.0);
    ASSERT_EQ(module.frameTimes().size(), 1u);
    // The program's start-up counts here as in every duration, and is
    // slow under a loaded emulator: the same margins.
    EXPECT_GE(module.frameTimes()[0], 3.0 - early);
    EXPECT_LE(module.frameTimes()[0], 3.0 + late);
}

TEST_F(Reboot, LongAnswerCountsAtMostTen)
{
    module.answerFrames(countingBytes(15), 0.05);
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "jixin reboot success 10.\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(1));
    // Ten bytes in the first read end the wait at once.
    expectDuration(r, 3.0);
}

TEST_F(Reboot, AnswerToTheSecondFrame)
{
    module.answerFrames(countingBytes(2), 1.2, 2);
    const RunResult r = run(rebootDrained, drained());
    // The first answer comes too late for the first wait and lands in the
    // second; the second answer comes after that wait has ended.
    EXPECT_EQ(r.out, "jixin reboot success 2.\n");
    EXPECT_EQ(module.receivedBytes(), frames(2));
    EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Reboot, SilentModuleGetsThreeFramesAndNothingIsPrinted)
{
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(3));
    expectDuration(r, 6.0);
    const auto times = module.frameTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[1] - times[0], 1.0, 0.2);
    EXPECT_NEAR(times[2] - times[1], 1.0, 0.2);
}

TEST_F(Reboot, StaleBytesAreThrownAwayNotTakenAsTheAnswer)
{
    module.sendAt(0.5, countingBytes(30));
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(3));
    // 12, 12, then 6 and the rest of a 3-second budget; then three waits.
    expectDuration(r, 6.5);
}

TEST_F(Reboot, BytesAfterTheThrowAwayCountAsTheAnswer)
{
    // The throw-away ends short at about 1 s; anything after it counts.
    module.sendAt(0.5, countingBytes(5)).sendAt(1.0, countingBytes(3)).sendAt(1.5, bytesOf({0x42}));
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "jixin reboot success 1.\n");
    EXPECT_EQ(module.receivedBytes(), frames(1));
}

TEST_F(Reboot, PseudoTerminalWithoutStatusQueryReportsEverySend)
{
    module.answerFrames(countingBytes(4));
    const RunResult r = run(reboot);
    EXPECT_EQ(r.out, sendFailedThrice);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(3));
    expectDuration(r, 3.0);
}

// ---- The start-up watcher -------------------------------------------------

using Watch = ProgramOnPty;

TEST_F(Watch, BytesInTheFirstWindow)
{
    module.sendAt(3.5, bytesOf({0x01, 0xfe, 0x10}));
    const RunResult r = run(watch);
    EXPECT_EQ(r.out, "cmd Buffers: [ 0x01 0xfe 0x10 ]\njixin checking finish \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(module.receivedBytes().empty()) << "the watcher never sends";
    // The first window opens at 3 s and runs its whole second.
    expectDuration(r, 4.0);
}

TEST_F(Watch, BytesInALaterWindow)
{
    module.sendAt(5.5, bytesOf({0x55}));
    const RunResult r = run(watch);
    EXPECT_EQ(r.out, progressLines(2) + "cmd Buffers: [ 0x55 ]\njixin checking finish \n");
    EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(Watch, TwentyBytesShowTheFirstTwelve)
{
    module.sendAt(3.5, countingBytes(20, 0xa0));
    const RunResult r = run(watch);
    EXPECT_EQ(r.out,
              "cmd Buffers: [ 0xa0 0xa1 0xa2 0xa3 0xa4 0xa5 0xa6 0xa7 0xa8 0xa9 0xaa 0xab ]\n"
              "jixin checking finish \n");
    // Twelve in the first read end the window at once.
    expectDuration(r, 3.5);
}

TEST_F(Watch, HighBytesAreNeverSignExtended)
{
    module.sendAt(3.5, bytesOf({0x00, 0x7f, 0x80, 0xff}));
    const RunResult r = run(watch);
    EXPECT_EQ(r.out, "cmd Buffers: [ 0x00 0x7f 0x80 0xff ]\njixin checking finish \n");
}

TEST_F(Watch, ShortThrowAwayEndsEarlyAndLaterBytesAreShown)
{
    module.sendAt(0.5, countingBytes(5)).sendAt(1.0, countingBytes(3)).sendAt(1.5, bytesOf({0xab, 0xcd}));
    const RunResult r = run(watch);
    EXPECT_EQ(r.out, "cmd Buffers: [ 0xab 0xcd ]\njixin checking finish \n");
    // The window opened at about 1 s ends with the budget after 2 s.
    expectDuration(r, 2.0);
}

// Real time: three seconds of throwing away and 180 one-second windows.
TEST(WatchSilent, AllWindowsPassThenOuttime)
{
    Pty pty;
    SimulatedModule module(pty);
    module.start();
    RunOptions options;
    options.limitSeconds = 200;
    const RunResult r = runProgram({watch, pty.path(), "9600", "8", "0", "0"}, options);
    module.stop();
    EXPECT_EQ(r.out, progressLines(180) + "jixin checking outtime \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_GE(r.seconds, 183.0 - early);
    EXPECT_LE(r.seconds, 183.0 + 1.0);
}

} // namespace
