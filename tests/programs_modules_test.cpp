// Both programs against modules as they behave: talking on their own
// (without pause, on a timer, GNSS sentences), echoing, answering late or
// only once booted, their bytes handed over a byte at a time and in a
// FIFO's pieces. Every run must end within the throw-away step's bound and
// print exactly what it prints on a quiet line that answers.
#include "process.h"
#include "programs.h"
#include "simulated_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace programs;
using Talk = testsupport::SimulatedModule::Talk;

namespace {

constexpr double early = 0.1;
constexpr double late = 0.6;
// The throw-away step starts no call after 3 s; the call then under way
// ends within its own 3-second budget.
constexpr double throwAwayBound = 6.0;

struct TalkingCase {
    const char* name;
    Talk talk;
    int length;       // a heartbeat's bytes
    double interval;  // between heartbeats or epochs
    int pieces;       // bytes handed over at a time: 1, a FIFO's trigger level
    int baud;
    // Every throw-away call fills its 12 bytes: only the bound ends the
    // step. Otherwise a short call may end it at any time.
    bool fillsEveryCall;
    // Frames the sender may send: a line a second can fall between one
    // reply wait's end and the next frame, which the next line answers.
    int mostFrames = 1;
};

std::ostream& operator<<(std::ostream& os, const TalkingCase& c)
{
    return os << c.name;
}

// Each kind that held the throw-away step for ever before it was bounded,
// and those that did not; the watch's need bytes within any second.
const TalkingCase talkingModules[] = {
    // A piece every 1.4 ms: on a loaded machine the double's late wake-ups
    // hand some over split or merged, and a call may come back short.
    {"stream_115200_fifo16", Talk::Stream, 0, 0, 16, 115200, false},
    {"stream_115200_bytes", Talk::Stream, 0, 0, 1, 115200, false},
    {"stream_9600_fifo8", Talk::Stream, 0, 0, 8, 9600, true},
    {"stream_300_fifo16", Talk::Stream, 0, 0, 16, 300, true},
    {"heartbeat16_every_half_second_fifo8", Talk::Heartbeat, 16, 0.5, 8, 9600, true},
    {"bursts480_every_second_fifo8", Talk::Heartbeat, 480, 1.0, 8, 9600, true},
    {"bursts480_every_second_bytes", Talk::Heartbeat, 480, 1.0, 1, 9600, false},
    {"gnss_every_second_fifo16", Talk::Sentences, 0, 1.0, 16, 9600, false},
    {"gnss_every_second_bytes", Talk::Sentences, 0, 1.0, 1, 9600, false},
};

// Lengths whose timing kept every call full for ever at 9600 in 8-byte
// pieces, and two that did not; the sender only needs the line to end.
const TalkingCase heartbeats[] = {
    {"heartbeat16", Talk::Heartbeat, 16, 1.0, 8, 9600, true},  {"heartbeat24", Talk::Heartbeat, 24, 1.0, 8, 9600, true},
    {"heartbeat48", Talk::Heartbeat, 48, 1.0, 8, 9600, true},  {"heartbeat96", Talk::Heartbeat, 96, 1.0, 8, 9600, true},
    {"heartbeat10", Talk::Heartbeat, 10, 1.0, 8, 9600, false, 2},
    {"heartbeat70", Talk::Heartbeat, 70, 1.0, 8, 9600, false, 2},
};

class Talking : public ProgramOnPty, public ::testing::WithParamInterface<TalkingCase> {
protected:
    RunResult runAgainst(const std::string& program, RunOptions options = {})
    {
        const TalkingCase& c = GetParam();
        module.handOver(c.pieces, c.baud).talk(c.talk, c.length, c.interval);
        return run(program, std::move(options), std::to_string(c.baud));
    }
};

using TalkingToTheSender = Talking;
using TalkingToTheWatcher = Talking;

// Whether `part` stands in `whole` as one run of bytes.
bool containsRun(const std::vector<unsigned char>& whole, const std::vector<unsigned char>& part)
{
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// The bytes of a "cmd Buffers: [ ... ]" line.
std::vector<unsigned char> dumped(const std::string& line)
{
    std::vector<unsigned char> bytes;
    const std::regex byte("0x([0-9a-f]{2})");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), byte); it != std::sregex_iterator(); ++it) {
        bytes.push_back(static_cast<unsigned char>(std::stoi((*it)[1].str(), nullptr, 16)));
    }
    return bytes;
}

void expectSenderEnded(const RunResult& r, const SimulatedModule& module, const TalkingCase& c)
{
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    // Any byte after the frame is its answer: the talk is.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("jixin reboot success ([1-9]|10)\\.\n"))) << r.out;
    const auto times = module.frameTimes();
    ASSERT_GE(times.size(), 1u);
    EXPECT_LE(times.size(), static_cast<size_t>(c.mostFrames));
    EXPECT_EQ(module.receivedBytes(), frames(static_cast<int>(times.size())));
    if (c.fillsEveryCall) {
        EXPECT_GE(times[0], 3.0 - early) << "the step ended before its bound";
    }
    EXPECT_LE(times[0], throwAwayBound + late);
    EXPECT_LE(r.seconds, throwAwayBound + static_cast<double>(times.size()) + late);
}

TEST_P(TalkingToTheSender, SendsOnceTheBoundHasPassedAndSucceeds)
{
    const RunResult r = runAgainst(rebootDrained, drained());
    expectSenderEnded(r, module, GetParam());
}

TEST_P(TalkingToTheWatcher, DumpsTheFirstBytesOfItsFirstWindow)
{
    const RunResult r = runAgainst(watch);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::regex dumpThenFinish("(cmd Buffers: \\[ (0x[0-9a-f]{2} ){1,12}\\]\n)jixin checking finish \n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(r.out, parts, dumpThenFinish)) << r.out;
    // What it shows is what the module said, in one piece, not stale bytes
    // nor something made up.
    EXPECT_TRUE(containsRun(module.sentBytes(), dumped(parts[1].str()))) << parts[1].str();
    EXPECT_TRUE(module.receivedBytes().empty()) << "the watcher never sends";
    EXPECT_LE(r.seconds, throwAwayBound + 1.0 + late);
}

const auto caseName = [](const ::testing::TestParamInfo<TalkingCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Modules, TalkingToTheSender, ::testing::ValuesIn(talkingModules), caseName);
INSTANTIATE_TEST_SUITE_P(Heartbeats, TalkingToTheSender, ::testing::ValuesIn(heartbeats), caseName);
INSTANTIATE_TEST_SUITE_P(Modules, TalkingToTheWatcher, ::testing::ValuesIn(talkingModules), caseName);

using ModuleAsItIs = ProgramOnPty;

TEST_F(ModuleAsItIs, WatchWaitsOutAPauseLongerThanAWindow)
{
    // A module that says a 10-byte line every 2.5 s, in 8-byte pieces, from
    // 5.5 s on: the throw-away step's call finds a quiet line and ends at
    // 3 s, two windows pass empty, and the third shows the whole line (8
    // and 2, in its two reads).
    module.handOver(8, 9600).talk(Talk::Heartbeat, 10, 2.5, 5.5);
    const RunResult r = run(watch, {}, "9600");
    std::string line = "cmd Buffers: [ ";
    for (unsigned char byte : testsupport::heartbeatLine(0, 10)) {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02x ", byte);
        line += hex;
    }
    EXPECT_EQ(r.out, progressLines(2) + line + "]\njixin checking finish \n");
    // Two pieces end the window at 5.5 s; one (merged on a loaded machine)
    // leaves its second read waiting to the window's end.
    EXPECT_GE(r.seconds, 5.5 - early);
    EXPECT_LE(r.seconds, 6.0 + late);
}

TEST_F(ModuleAsItIs, ARestartedModuleIsWatchedBack)
{
    // The sender's answer restarts the module, which says it is back 5.5 s
    // later: after the watch, run next, has thrown away its 3 s.
    module.answerFrames(countingBytes(4)).restartsWith(5.5, bytesOf({0x52, 0x44, 0x59, 0x0d}));
    module.start();
    const RunResult sent = runProgram({rebootDrained, pty.path(), "115200", "8", "0", "0"}, drained());
    const RunResult watched = runProgram({watch, pty.path(), "115200", "8", "0", "0"});
    module.stop();
    EXPECT_EQ(sent.out, "jixin reboot success 4.\n");
    EXPECT_TRUE(std::regex_match(watched.out, std::regex("(jixin checking \\.\\.\\.\n)*"
                                                         "cmd Buffers: \\[ 0x52 0x44 0x59 0x0d \\]\n"
                                                         "jixin checking finish \n")))
        << watched.out;
    EXPECT_EQ(module.receivedBytes(), frames(1));
}

TEST_F(ModuleAsItIs, EchoIsTheAnswer)
{
    // A module with echo on and nothing else to say: its echo of the frame
    // fills 8 of the 10 bytes, and the wait runs on for its second read.
    module.echoReceived();
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "jixin reboot success 8.\n");
    EXPECT_EQ(module.receivedBytes(), frames(1));
    EXPECT_EQ(module.sentBytes(), frames(1));
    EXPECT_NEAR(r.seconds, 4.0, late);
}

TEST_F(ModuleAsItIs, EchoThenAnswerFillsTheReply)
{
    module.echoReceived().answerFrames(countingBytes(4), 0.05);
    const RunResult r = run(rebootDrained, drained());
    // The second read takes the first 2 of the answer's 4 bytes.
    EXPECT_EQ(r.out, "jixin reboot success 10.\n");
    EXPECT_EQ(module.receivedBytes(), frames(1));
}

TEST_F(ModuleAsItIs, EchoInPiecesStillEnds)
{
    module.echoReceived().handOver(1, 115200);
    const RunResult r = run(rebootDrained, drained());
    EXPECT_TRUE(std::regex_match(r.out, std::regex("jixin reboot success [1-8]\\.\n"))) << r.out;
    EXPECT_EQ(module.receivedBytes(), frames(1));
}

struct BootingCase {
    const char* name;
    int firstAnswered;  // the frame the module first answers
    double delay;       // its answer's delay after that frame
    int framesSent;
};

std::ostream& operator<<(std::ostream& os, const BootingCase& c)
{
    return os << c.name;
}

class StillBooting : public ProgramOnPty, public ::testing::WithParamInterface<BootingCase> {};

TEST_P(StillBooting, AnswerToALaterFrameIsTheSuccess)
{
    const BootingCase& c = GetParam();
    module.answerFrames(countingBytes(4), c.delay, 3, c.firstAnswered);
    const RunResult r = run(rebootDrained, drained());
    EXPECT_EQ(r.out, "jixin reboot success 4.\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(module.receivedBytes(), frames(c.framesSent));
}

const BootingCase booting[] = {
    {"from_the_second_frame", 2, 0.05, 2},
    {"from_the_third_frame", 3, 0.05, 3},
    {"half_a_second_late", 1, 0.5, 1},
    // Too late for the first wait: it lands in the second.
    {"a_second_and_a_half_late", 1, 1.5, 2},
};

INSTANTIATE_TEST_SUITE_P(Modules, StillBooting, ::testing::ValuesIn(booting),
                         [](const ::testing::TestParamInfo<BootingCase>& info) { return std::string(info.param.name); });

} // namespace
