// The line options as values: what each code stores in a termios record,
// what it leaves alone, and what reads back.
#include "LineSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace line_settings;

namespace {

// A line with visible bits both ways: odd parity selected but off, two stop
// bits, 8 data bits, parity errors marked and ignored, 38400 baud.
termios startingSettings()
{
    termios t{};
    // The flags are assigned before the speeds: on Linux the speed bits live in c_cflag, and a
    // plain assignment after cfsetospeed() would wipe them.
    t.c_cflag = CS8 | CREAD | CLOCAL | HUPCL | PARODD | CSTOPB;
    t.c_iflag = PARMRK | IGNPAR | ICRNL;
    t.c_oflag = OPOST;
    t.c_lflag = ECHO;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

bool same(const termios& a, const termios& b)
{
    // Compares field by field, the speeds through their accessors, so padding bytes in the record
    // cannot decide the result.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

using Store = bool (*)(termios&, int);
using Load = int (*)(const termios&);

// Pairs a setter with the loader that must read its value back, so one test body serves all four
// options. The setter returns false for a code it refuses.
struct Option {
    const char* name;
    Store store;
    Load load;
};
// Cases refer to these four objects by address, and the read-back check recognises parity by
// comparing that address, not the name.
const Option baudrate{"baudrate", storeBaudrate, loadBaudrate};
const Option databits{"databits", storeDatabits, loadDatabits};
const Option stopbits{"stopbits", storeStopbits, loadStopbits};
const Option parity{"parity", storeParity, loadParity};

// The expected flags are written as bits to set and bits to clear, not as whole values, so a case
// names just what its code may touch.
struct StoreCase {
    const Option* option;
    int code;
    // Accepted codes: the flags after storing, as deltas on the start.
    tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
};

// Gives gtest a readable form of the parameter, such as "parity 3", when a case fails.
std::ostream& operator<<(std::ostream& os, const StoreCase& c)
{
    return os << c.option->name << ' ' << c.code;
}

class Stored : public ::testing::TestWithParam<StoreCase> {};

TEST_P(Stored, ChangesOnlyItsOwnBitsAndReadsBack)
{
    const StoreCase& c = GetParam();
    const termios before = startingSettings();
    termios t = before;
    ASSERT_TRUE(c.option->store(t, c.code));
    // Clearing comes before setting because the two masks may overlap: for databits 6, CSIZE
    // removes the starting CS8 and then CS6 goes in. Setting first would lose the new size.
    EXPECT_EQ(t.c_cflag, (before.c_cflag & ~c.cflagClear) | c.cflagSet);
    EXPECT_EQ(t.c_iflag, (before.c_iflag & ~c.iflagClear) | c.iflagSet);
    EXPECT_EQ(t.c_oflag, before.c_oflag);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(t.c_cc, before.c_cc, sizeof t.c_cc), 0);
    // Codes 3 and 4 are parity off, as 0.
    EXPECT_EQ(c.option->load(t), c.option == &parity && c.code > 2 ? 0 : c.code);
}

// Both bits are on in the starting record, so a parity code that turns input checking on must be
// seen to remove them.
constexpr tcflag_t marking = PARMRK | IGNPAR;

INSTANTIATE_TEST_SUITE_P(
    Codes, Stored,
    ::testing::Values(StoreCase{&databits, 5, CS5, CSIZE, 0, 0}, StoreCase{&databits, 6, CS6, CSIZE, 0, 0},
                      StoreCase{&databits, 7, CS7, CSIZE, 0, 0}, StoreCase{&databits, 8, CS8, CSIZE, 0, 0},
                      StoreCase{&stopbits, 0, 0, CSTOPB, 0, 0}, StoreCase{&stopbits, 2, CSTOPB, 0, 0, 0},
                      StoreCase{&parity, 0, 0, PARENB, 0, INPCK},
                      StoreCase{&parity, 1, PARENB | PARODD, 0, INPCK, marking},
                      StoreCase{&parity, 2, PARENB, PARODD, INPCK, marking},
                      // Off, with input checking left as it was.
                      StoreCase{&parity, 3, 0, PARENB, 0, 0}, StoreCase{&parity, 4, 0, PARENB, 0, 0}));

TEST(LineSettings, EveryTableRateSetsBothSpeedsAndNothingElse)
{
    const std::pair<int, speed_t> table[] = {{115200, B115200}, {57600, B57600}, {38400, B38400},
                                             {19200, B19200},   {9600, B9600},   {4800, B4800},
                                             {2400, B2400},     {1200, B1200},   {300, B300}};
    for (const auto& [rate, code] : table) {
        termios t = startingSettings();
        ASSERT_TRUE(storeBaudrate(t, rate)) << rate;
        EXPECT_EQ(cfgetispeed(&t), code) << rate;
        EXPECT_EQ(cfgetospeed(&t), code) << rate;
        // CBAUD masks out the speed bits, which are expected to change; size, parity, stop and
        // control bits must match the start.
        EXPECT_EQ(t.c_cflag & ~CBAUD, startingSettings().c_cflag & ~CBAUD) << rate;
        EXPECT_EQ(loadBaudrate(t), rate);
    }
    // The table runs from fastest to slowest, so its last entry, 300, has to equal
    // slowest_baudrate. A slower rate added to the table belongs at the end.
    EXPECT_EQ(table[std::size(table) - 1].first, slowest_baudrate);
}

TEST(LineSettings, RefusedCodesLeaveTheRecordAsItWas)
{
    // Includes 230400, a real line speed that the table does not hold, and the codes just outside
    // each accepted range. Stop bits accept 0 and 2 but not the 1 between them.
    const std::pair<const Option*, int> refused[] = {
        {&baudrate, 600}, {&baudrate, 0},  {&baudrate, -9600}, {&baudrate, 230400}, {&databits, 4},
        {&databits, 9},   {&databits, -1}, {&stopbits, 1},     {&stopbits, 3},      {&stopbits, -1},
        {&parity, 5},     {&parity, -1}};
    for (const auto& [option, code] : refused) {
        termios t = startingSettings();
        EXPECT_FALSE(option->store(t, code)) << option->name << ' ' << code;
        // A setter must decide before it writes: a refusal after a partial change would show up
        // here.
        EXPECT_TRUE(same(t, startingSettings())) << option->name << ' ' << code;
    }
}

// Odd parity sets PARODD, and parity off keeps the odd selection: the
// starting line has PARODD already, so this one starts without it.
TEST(LineSettings, OddThenOffKeepsTheOddSelection)
{
    termios t = startingSettings();
    // Starts from even parity, enabled with PARODD clear, so that the odd bit seen next can only
    // come from the setter.
    t.c_cflag = (t.c_cflag & ~PARODD) | PARENB;
    ASSERT_TRUE(storeParity(t, 1));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
    ASSERT_TRUE(storeParity(t, 0));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARODD));
    // Storing odd parity turned INPCK on, so this shows that parity off clears it; the starting
    // record never has the bit.
    EXPECT_EQ(t.c_iflag & INPCK, 0u);
}

TEST(LineSettings, LoadsAnswerWhatTheDriverHolds)
{
    // A zeroed record has speed B0, which is what the first check relies on.
    termios t{};
    t.c_cflag = CS8 | PARENB | PARODD | CSTOPB;
    EXPECT_EQ(loadBaudrate(t), -1) << "B0 is not a table rate";
    cfsetispeed(&t, B600);
    cfsetospeed(&t, B600);
    EXPECT_EQ(loadBaudrate(t), -1) << "600 is not in the table";
    EXPECT_EQ(loadDatabits(t), 8);
    EXPECT_EQ(loadParity(t), 1);
    EXPECT_EQ(loadStopbits(t), 2);
}

TEST(LineSettings, RawModeCarriesBytesUnchanged)
{
    termios t = startingSettings();
    // Turns on the flags raw mode has to remove, since a bit that was already off would prove
    // nothing.
    t.c_cflag |= CRTSCTS;
    t.c_iflag |= IXON | IXOFF | ISTRIP | INLCR | IGNCR;
    t.c_oflag |= ONLCR | OCRNL;
    t.c_lflag |= ICANON | ECHOE | ISIG | IEXTEN;
    // Set to a nonzero value so that the 0 expected below must have been written by
    // storeRawMode().
    t.c_cc[VMIN] = 1;
    storeRawMode(t);
    EXPECT_EQ(t.c_iflag, 0u) << "no translation, flow control or parity marks on input";
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL | CRTSCTS), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    // Character size, stop bits and the odd selection survive, so raw mode and the option setters
    // do not undo each other here.
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARODD), startingSettings().c_cflag & (CSIZE | CSTOPB | PARODD))
        << "the line's framing is the setters' business";
    EXPECT_EQ(loadBaudrate(t), 38400);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    // VTIME counts tenths of a second. With VMIN at 0, a read returns as soon as a byte is there,
    // or with nothing after 3 seconds.
    EXPECT_EQ(t.c_cc[VTIME], 30);
}

TEST(LineSettings, KeptByDriverComparesSizeParityAndReceiver)
{
    struct Case {
        const char* what;
        tcflag_t wanted;
        tcflag_t applied;
        bool kept;
    };
    // Each row differs from its wanted flags in at most one respect. A wanted size of zero bits is
    // not compared, so CREAD against CS8 | CREAD is no difference; CS5 is also zero on Linux and
    // looks the same.
    const Case cases[] = {
        {"as asked", CS7 | PARENB | CREAD, CS7 | PARENB | CREAD, false},
        {"size kept", CS6 | CREAD, CS8 | CREAD, true},
        {"parity kept off", CS8 | PARENB | CREAD, CS8 | CREAD, true},
        {"receiver kept off", CS8 | CREAD, CS8, true},
        {"no size asked", CREAD, CS8 | CREAD, false},
        {"odd or even not compared", CS8 | PARENB | PARODD | CREAD, CS8 | PARENB | CREAD, false},
        {"stop bits not compared", CS8 | CSTOPB | CREAD, CS8 | CREAD, false},
    };
    for (const Case& c : cases) {
        // Both records start zeroed and differ in c_cflag alone, so no other field can influence
        // the answer.
        termios wanted{};
        termios applied{};
        wanted.c_cflag = c.wanted;
        applied.c_cflag = c.applied;
        EXPECT_EQ(keptByDriver(wanted, applied), c.kept) << c.what;
    }
}

} // namespace
