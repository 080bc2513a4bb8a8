// Line parameters. The pseudo-terminal driver rewrites character size and
// parity, so the settings are kept by the test shim: what a setter asks for
// is exactly what the test reads back.
#include "UART.h"
#include "line_shim.h"
#include "pty_pair.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using testsupport::Pty;

namespace {

using Calls = std::vector<std::string>;
// Each apply reads the settings back, to catch a driver that kept some.
const Calls applyAll = {"get", "flush-io", "flush-io", "set", "get", "flush-io"};
// The order for the data, stop and parity setters when they succeed: input alone is flushed, and
// nothing is flushed after the set.
const Calls applyAfterInputFlush = {"get", "flush-in", "set", "get"};
// A value the setter refuses gets as far as reading the settings; no flush or set follows.
const Calls readOnly = {"get"};

// A line with visible bits both ways: odd parity selected but off, two
// stop bits, 8 data bits, parity errors marked and ignored, 38400 baud.
termios startingSettings()
{
    termios t{};
    // CS8 fills the whole CSIZE mask, so a setter that added a smaller size without clearing the
    // mask first would still leave 8 bits.
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL | PARODD | CSTOPB;
    t.c_iflag = PARMRK | IGNPAR;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// Gives each test an open port on an emulated line whose settings are known bit by bit. Tests
// compare the calls a setter makes and the settings it applies against that start.
class ParametersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        line_shim::reset();
        ASSERT_TRUE(uart.open(pty.path().c_str()));
        // Drops what open left in the shim, so the call lists compared in the tests hold the
        // setters' calls alone. The emulated settings come after it, so that they are in place
        // when the test body starts.
        line_shim::reset();
        line_shim::emulateSettings(startingSettings());
    }
    void TearDown() override
    {
        // Needed in every test: destroying a UART does not close its descriptor.
        uart.close();
        line_shim::reset();
    }
    // What the line holds now: the last settings applied, if any.
    static termios current()
    {
        // The fallback is startingSettings itself, so a test that emulates another line has to
        // look at applied() directly.
        return line_shim::applied().empty() ? startingSettings() : line_shim::applied().back();
    }
    Pty pty;
    UART uart;
};

enum class Setter { Baud, Data, Stop, Parity };

// Turns a table row's setter into the matching UART method, so that one test body can drive all
// four; recorded does the same for the getters. The return after the switch serves values outside
// the enum.
bool call(UART& uart, Setter setter, int value)
{
    switch (setter) {
    case Setter::Baud: return uart.setBaudrate(value);
    case Setter::Data: return uart.setDatabits(value);
    case Setter::Stop: return uart.setStopbits(value);
    case Setter::Parity: return uart.setParity(value);
    }
    return false;
}

int recorded(const UART& uart, Setter setter)
{
    switch (setter) {
    case Setter::Baud: return uart.getBaudrate();
    case Setter::Data: return uart.getDatabits();
    case Setter::Stop: return uart.getStopbits();
    case Setter::Parity: return uart.getParity();
    }
    return 0;
}

// One row of the setter table. The flag fields describe a change from startingSettings, not whole
// words: a bit named in neither mask must come out as it went in, and a bit named in both ends up
// on.
struct SetterCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    Setter setter;
    int value;
    bool result;
    const char* message;
    Calls calls;         // terminal calls made, in order
    tcflag_t cflagSet;   // control bits the setter turns on
    tcflag_t cflagClear; // and off
    tcflag_t iflagSet;
    tcflag_t iflagClear;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its name and not a
// dump of its bytes.
std::ostream& operator<<(std::ostream& os, const SetterCase& c)
{
    return os << c.name;
}

// Joins the fixture to the table: each row is a test of its own, with a new port and the starting
// line set up again.
class SetterTable : public ParametersTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(SetterTable, AppliesRecordsAndReports)
{
    const SetterCase& c = GetParam();
    const termios before = startingSettings();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(uart, c.setter, c.value), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // The port has had no setter call before this one, so after a refusal the getter must still
    // give -1, its value for nothing recorded.
    EXPECT_EQ(recorded(uart, c.setter), c.result ? c.value : -1);
    EXPECT_EQ(line_shim::calls(), c.calls);

    const termios after = current();
    // Clearing comes before setting: for data_6, CSIZE wipes the CS8 that was there and CS6 goes
    // in. For a refused value both masks are 0, so the word must be unchanged.
    EXPECT_EQ(after.c_cflag, (before.c_cflag & ~c.cflagClear) | c.cflagSet);
    EXPECT_EQ(after.c_iflag, (before.c_iflag & ~c.iflagClear) | c.iflagSet);
    // No setter in the table may touch the output or local flags.
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The part of c_cflag that holds the rate; the rate test masks it out to compare the remaining
// control bits.
const tcflag_t speedBits = CBAUD;
// Both are on in startingSettings, so the odd and even rows can show them cleared and the
// parity-off rows can show them kept.
const tcflag_t parityChecks = PARMRK | IGNPAR;

// Some rows ask for what the line already has: stop_2 finds CSTOPB on, and parity_0 finds PARENB
// off. Their flags would match even if nothing were applied, so for them the call list is what
// shows that the setter did its work. Refusals differ in their text as well: stop_1 is refused in
// silence, stop_3 with a message.
INSTANTIATE_TEST_SUITE_P(
    Codes, SetterTable,
    ::testing::Values(
        // Rates outside the table are recorded but never touch the line.
        SetterCase{"baud_600_kept_off_the_line", Setter::Baud, 600, true, "", {}, 0, 0, 0, 0},
        SetterCase{"baud_0", Setter::Baud, 0, true, "", {}, 0, 0, 0, 0},
        SetterCase{"baud_negative", Setter::Baud, -9600, true, "", {}, 0, 0, 0, 0},
        SetterCase{"baud_above_table", Setter::Baud, 230400, true, "", {}, 0, 0, 0, 0},
        SetterCase{"data_5", Setter::Data, 5, true, "", applyAfterInputFlush, CS5, CSIZE, 0, 0},
        SetterCase{"data_6", Setter::Data, 6, true, "", applyAfterInputFlush, CS6, CSIZE, 0, 0},
        SetterCase{"data_7", Setter::Data, 7, true, "", applyAfterInputFlush, CS7, CSIZE, 0, 0},
        SetterCase{"data_8", Setter::Data, 8, true, "", applyAfterInputFlush, CS8, CSIZE, 0, 0},
        SetterCase{"data_9_silent", Setter::Data, 9, false, "", readOnly, 0, 0, 0, 0},
        SetterCase{"data_4_silent", Setter::Data, 4, false, "", readOnly, 0, 0, 0, 0},
        SetterCase{"stop_0_one_bit", Setter::Stop, 0, true, "", applyAfterInputFlush, 0, CSTOPB, 0, 0},
        SetterCase{"stop_2_two_bits", Setter::Stop, 2, true, "", applyAfterInputFlush, CSTOPB, 0, 0, 0},
        SetterCase{"stop_1_silent", Setter::Stop, 1, false, "", readOnly, 0, 0, 0, 0},
        SetterCase{"stop_3", Setter::Stop, 3, false, "Unsupported stop bits(3)\n", readOnly, 0, 0, 0, 0},
        SetterCase{"stop_negative", Setter::Stop, -1, false, "Unsupported stop bits(-1)\n", readOnly, 0, 0, 0, 0},
        SetterCase{"parity_0_off", Setter::Parity, 0, true, "", applyAfterInputFlush, 0, PARENB, 0, INPCK},
        SetterCase{"parity_1_odd", Setter::Parity, 1, true, "", applyAfterInputFlush, PARENB | PARODD, 0, INPCK, parityChecks},
        SetterCase{"parity_2_even", Setter::Parity, 2, true, "", applyAfterInputFlush, PARENB, PARODD, INPCK, parityChecks},
        SetterCase{"parity_3_off_input_kept", Setter::Parity, 3, true, "", applyAfterInputFlush, 0, PARENB, 0, 0},
        SetterCase{"parity_4_off_input_kept", Setter::Parity, 4, true, "", applyAfterInputFlush, 0, PARENB, 0, 0},
        SetterCase{"parity_5", Setter::Parity, 5, false, "Unsupported parity\n", readOnly, 0, 0, 0, 0},
        SetterCase{"parity_negative", Setter::Parity, -1, false, "Unsupported parity\n", readOnly, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

TEST_F(ParametersTest, EveryTableRateSetsBothSpeeds)
{
    // 38400 is the rate the line starts with, and it must still go through the full sequence of
    // calls.
    const std::vector<std::pair<int, speed_t>> table = {
        {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
        {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300}};
    for (const auto& [rate, code] : table) {
        // Starts each rate from the same line with an empty call log; without it the calls of
        // earlier rates would pile up in the comparison.
        line_shim::reset();
        line_shim::emulateSettings(startingSettings());
        EXPECT_TRUE(uart.setBaudrate(rate)) << rate;
        EXPECT_EQ(uart.getBaudrate(), rate);
        EXPECT_EQ(line_shim::calls(), applyAll) << rate;
        const termios after = current();
        EXPECT_EQ(cfgetispeed(&after), code) << rate;
        EXPECT_EQ(cfgetospeed(&after), code) << rate;
        // Outside the rate itself, character size, parity, stop bits and the other control bits
        // must stay as they were.
        EXPECT_EQ(after.c_cflag & ~speedBits, startingSettings().c_cflag & ~speedBits) << rate;
    }
}

// The table's line has PARODD set already, so only a line without it shows
// that odd parity sets it (and not even parity on the wire).
TEST_F(ParametersTest, OddParitySetsParoddOnALineWithoutIt)
{
    termios even = startingSettings();
    even.c_cflag = (even.c_cflag & ~PARODD) | PARENB;
    line_shim::emulateSettings(even);
    ASSERT_TRUE(uart.setParity(1));
    // Guards the back() calls that follow, which need at least one applied setting.
    ASSERT_FALSE(line_shim::applied().empty());
    EXPECT_EQ(line_shim::applied().back().c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
    EXPECT_NE(line_shim::applied().back().c_iflag & INPCK, 0u);
}

TEST_F(ParametersTest, ParityOffKeepsTheOddSelection)
{
    // Odd parity switches PARENB and INPCK on, and both are off in the starting line, so the next
    // call has something to clear. PARODD is expected to outlast it: only the use of parity ends,
    // not the choice of odd.
    ASSERT_TRUE(uart.setParity(1));
    ASSERT_TRUE(uart.setParity(0));
    const termios after = current();
    EXPECT_EQ(after.c_cflag & PARENB, 0u);
    EXPECT_EQ(after.c_iflag & INPCK, 0u);
    EXPECT_NE(after.c_cflag & PARODD, 0u);
    EXPECT_EQ(uart.getParity(), 0);
}

TEST_F(ParametersTest, ParityCodesThreeAndFourLeaveInputChecking)
{
    for (int code : {3, 4}) {
        // Even parity turns INPCK on before each code. The starting line has it off, so the table
        // rows for 3 and 4 cannot show that it survives.
        ASSERT_TRUE(uart.setParity(2));
        ASSERT_TRUE(uart.setParity(code));
        const termios after = current();
        EXPECT_EQ(after.c_cflag & PARENB, 0u) << code;
        EXPECT_NE(after.c_iflag & INPCK, 0u) << code;
        EXPECT_EQ(uart.getParity(), code);
    }
}

// The table shows refusals on a port with nothing recorded; here a value accepted earlier must
// outlast a refused one, so that the getters go on describing the line as it is.
TEST_F(ParametersTest, RefusalKeepsTheLastRecordedValue)
{
    ASSERT_TRUE(uart.setDatabits(7));
    ASSERT_TRUE(uart.setStopbits(2));
    ASSERT_TRUE(uart.setParity(2));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(uart.setDatabits(9));
    EXPECT_FALSE(uart.setStopbits(1));
    EXPECT_FALSE(uart.setParity(7));
    // The text is dropped on purpose: the table checks messages, and the capture just keeps these
    // out of the test's output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(uart.getDatabits(), 7);
    EXPECT_EQ(uart.getStopbits(), 2);
    EXPECT_EQ(uart.getParity(), 2);
}

// A setter call that must fail, with the exact text expected on stderr. It serves both for
// settings that cannot be applied and for settings that cannot be read.
struct ApplyFailure {
    Setter setter;
    int value;
    const char* message;
};

TEST_F(ParametersTest, FailedApplyIsReportedAndNotRecorded)
{
    // The baud setter words its failure differently from the other three. Each setter appears
    // once, so a getter that gives -1 afterwards shows that the failed value was not recorded.
    const ApplyFailure cases[] = {{Setter::Baud, 9600, "tcsetattr fd1: Invalid argument\n"},
                                  {Setter::Data, 7, "SetupSerial 3: Invalid argument\n"},
                                  {Setter::Stop, 2, "SetupSerial 3: Invalid argument\n"},
                                  {Setter::Parity, 2, "SetupSerial 3: Invalid argument\n"}};
    // Set once for all four cases, as nothing resets the shim between them. EINVAL is where the
    // "Invalid argument" in the messages comes from.
    line_shim::failApply(EINVAL);
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(call(uart, c.setter, c.value)) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(recorded(uart, c.setter), -1) << c.message;
    }
}

// A driver that quietly keeps the character size, parity or receiver
// state refuses the setting, as the C library would report it on glibc; a
// kept stop bit is not checked (glibc does not either).
TEST_F(ParametersTest, SettingsTheDriverKeptAreReportedAsRefused)
{
    struct Kept {
        Setter setter;
        int value;
        tcflag_t keptBits;
        bool result;
        const char* message;
    };
    // A kept bit counts when it leaves the line different from the request. Keeping CSIZE holds
    // the line at 8 bits, which breaks a request for 6 but not one for 8; keeping PARODD, already
    // on, does not disturb odd parity. The stop row is the exception: two stop bits remain, yet
    // the call succeeds and records 0.
    const Kept cases[] = {{Setter::Data, 6, CSIZE, false, "SetupSerial 3: Invalid argument\n"},
                          {Setter::Data, 8, CSIZE, true, ""}, // asked what it has
                          {Setter::Parity, 2, PARENB, false, "SetupSerial 3: Invalid argument\n"},
                          {Setter::Parity, 1, PARODD, true, ""},
                          {Setter::Stop, 0, CSTOPB, true, ""},
                          {Setter::Baud, 9600, CREAD, true, ""}};
    for (const auto& c : cases) {
        line_shim::reset();
        line_shim::emulateSettings(startingSettings());
        line_shim::driverKeeps(c.keptBits);
        UART fresh; // records nothing yet
        // The open already runs against the driver that keeps bits and must succeed all the same.
        // Capturing starts after it, so the text compared comes from the setter alone.
        ASSERT_TRUE(fresh.open(pty.path().c_str()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(fresh, c.setter, c.value), c.result) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.value;
        EXPECT_EQ(recorded(fresh, c.setter), c.result ? c.value : -1) << c.value;
    }
}

TEST_F(ParametersTest, UnreadableSettingsAreReportedAndNotRecorded)
{
    // Never opened, so reading the settings fails with EBADF and each of the four setters stops
    // there. The messages carry a 1, where the data, stop and parity setters give a 3 when the
    // apply fails.
    UART closed;
    const ApplyFailure cases[] = {{Setter::Baud, 9600, "SetupSerial 1: Bad file descriptor\n"},
                                  {Setter::Data, 8, "SetupSerial 1: Bad file descriptor\n"},
                                  {Setter::Stop, 0, "SetupSerial 1: Bad file descriptor\n"},
                                  {Setter::Parity, 0, "SetupSerial 1: Bad file descriptor\n"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(call(closed, c.setter, c.value)) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(recorded(closed, c.setter), -1);
    }
    EXPECT_TRUE(line_shim::applied().empty()) << "nothing may be applied from unread settings";
    // A rate outside the table needs no settings, so it is still recorded.
    EXPECT_TRUE(closed.setBaudrate(600));
    EXPECT_EQ(closed.getBaudrate(), 600);
}

TEST_F(ParametersTest, SetParameterStopsAtTheFirstRefusal)
{
    // 9 data bits is the value refused. The stop and parity values after it are valid ones, so
    // their getters giving -1 shows that they were not tried. The baud rate set before the refusal
    // is not rolled back.
    EXPECT_FALSE(uart.setParameter(9600, 9, 0, 0));
    EXPECT_EQ(uart.getBaudrate(), 9600);
    EXPECT_EQ(uart.getDatabits(), -1);
    EXPECT_EQ(uart.getStopbits(), -1);
    EXPECT_EQ(uart.getParity(), -1);
    Calls expected = applyAll;
    expected.emplace_back("get"); // the data-bit setter reads, then refuses
    EXPECT_EQ(line_shim::calls(), expected);
}

TEST_F(ParametersTest, SetParameterAppliesStopBitsBeforeParity)
{
    // The line starts with two stop bits and no parity, so both the stop value 0 and the parity
    // value 2 leave a visible change.
    EXPECT_TRUE(uart.setParameter(19200, 7, 0, 2));
    EXPECT_EQ(uart.getBaudrate(), 19200);
    EXPECT_EQ(uart.getDatabits(), 7);
    EXPECT_EQ(uart.getStopbits(), 0);
    EXPECT_EQ(uart.getParity(), 2);
    const auto& applied = line_shim::applied();
    // One set for each parameter, in the order baud, data, stop, parity: index 2 is the line after
    // the stop bits and index 3 the line after parity.
    ASSERT_EQ(applied.size(), 4u);
    EXPECT_EQ(applied[2].c_cflag & (CSTOPB | PARENB), 0u) << "stop bits first, parity not yet on";
    EXPECT_EQ(applied[3].c_cflag & (CSTOPB | PARENB), static_cast<tcflag_t>(PARENB));
}

TEST_F(ParametersTest, PrintParamShowsTheFourFlagWords)
{
    termios shown = startingSettings();
    // startingSettings leaves these two words at zero; distinct values make it visible if
    // printParam mixes up the words.
    shown.c_oflag = 0x5;
    shown.c_lflag = 0xa30;
    line_shim::emulateSettings(shown);
    char expected[160];
    snprintf(expected, sizeof expected, "getattr,c_iflag=0x%x,c_oflag=0x5,c_cflag=0x%x,c_lflag=0xa30\n",
             static_cast<unsigned>(shown.c_iflag), static_cast<unsigned>(shown.c_cflag));
    testing::internal::CaptureStdout();
    uart.printParam();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Settings that could not be read must not be printed: the error goes to stderr and stdout stays
// empty.
TEST_F(ParametersTest, PrintParamOnAClosedPortPrintsOnlyTheError)
{
    UART closed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    closed.printParam();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getattr error: Bad file descriptor\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ParametersOnPty, SpeedReadsBackFromTheDriver)
{
    // No emulated settings follow this reset, so the rate is checked on the pseudo-terminal
    // itself. Terminal settings belong to the line and not to a descriptor, which is why the
    // test's own slave handle sees what the UART set.
    line_shim::reset();
    Pty pty;
    UART uart;
    ASSERT_TRUE(uart.open(pty.path().c_str()));
    EXPECT_TRUE(uart.setBaudrate(9600));
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    // The call succeeds and 600 is recorded although the line stays at 9600, so the getter and the
    // line differ from here on.
    EXPECT_TRUE(uart.setBaudrate(600));
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600)) << "600 is not in the table";
    EXPECT_EQ(uart.getBaudrate(), 600);
    uart.close();
}

} // namespace
