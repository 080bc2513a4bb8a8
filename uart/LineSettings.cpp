/*
 * Translates between option codes and termios bits, mostly through small lookup tables. The
 * functions work on a record in memory and never touch a device, so the caller fetches the record
 * beforehand and applies it afterwards. Raw mode is the base on which the single options are then
 * stored. After applying, keptByDriver() compares the wanted record with the one read back.
 */
#include "LineSettings.h"

#include <cstddef>

namespace line_settings {
namespace {

// The rates a user may type, and the terminal codes they map to, scanned in
// this order.
constexpr int name_arr[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};
constexpr speed_t speed_arr[] = {B115200, B57600, B38400, B19200, B9600,
                                 B4800,   B2400,  B1200,  B300};
static_assert(sizeof name_arr / sizeof name_arr[0] == sizeof speed_arr / sizeof speed_arr[0],
              "the speed table's columns must line up");
constexpr std::size_t speed_count = sizeof name_arr / sizeof name_arr[0];
static_assert(name_arr[speed_count - 1] == slowest_baudrate, "the table ends at its slowest rate");

struct DataBits {
    int bits;
    tcflag_t size;
};
constexpr DataBits data_bits_arr[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

// What each parity code sets and clears in the control and input flags.
struct Parity {
    int code;
    tcflag_t cflagSet;
    tcflag_t cflagClear;
    tcflag_t iflagSet;
    tcflag_t iflagClear;
};
// Cleared when checking is on, so that a byte with bad parity is neither dropped nor prefixed with
// marker bytes; the terminal layer delivers it as a zero byte.
constexpr tcflag_t parity_marking = PARMRK | IGNPAR;
constexpr Parity parity_arr[] = {
    {0, 0, PARENB, 0, INPCK},
    {1, PARENB | PARODD, 0, INPCK, parity_marking},
    {2, PARENB, PARODD, INPCK, parity_marking},
    // Off, as 0, but input checking stays as it was.
    {3, 0, PARENB, 0, 0},
    {4, 0, PARENB, 0, 0},
};

} // namespace

bool storeBaudrate(termios& settings, int rate)
{
    for (std::size_t i = 0; i < speed_count; ++i) {
        if (name_arr[i] == rate) {
            cfsetispeed(&settings, speed_arr[i]);
            cfsetospeed(&settings, speed_arr[i]);
            return true;
        }
    }
    return false;
}

int loadBaudrate(const termios& settings)
{
    const speed_t in = cfgetispeed(&settings);
    const speed_t out = cfgetospeed(&settings);
    for (std::size_t i = 0; i < speed_count; ++i) {
        // Different speeds for the two directions match no entry, so 9600 in and 115200 out gives
        // -1.
        if (speed_arr[i] == out && in == out) {
            return name_arr[i];
        }
    }
    return -1;
}

bool storeDatabits(termios& settings, int bits)
{
    for (const DataBits& entry : data_bits_arr) {
        if (entry.bits == bits) {
            // The size is a field, not a set of independent flags, so it is cleared first: on
            // Linux, CS7 merged into CS8 would still read as CS8.
            settings.c_cflag = (settings.c_cflag & ~CSIZE) | entry.size;
            return true;
        }
    }
    return false;
}

int loadDatabits(const termios& settings)
{
    for (const DataBits& entry : data_bits_arr) {
        if (entry.size == (settings.c_cflag & CSIZE)) {
            return entry.bits;
        }
    }
    return -1;
}

bool storeStopbits(termios& settings, int code)
{
    switch (code) {
    case 0: settings.c_cflag &= ~CSTOPB; return true;
    case 2: settings.c_cflag |= CSTOPB; return true;
    default: return false;
    }
}

int loadStopbits(const termios& settings)
{
    return (settings.c_cflag & CSTOPB) != 0 ? 2 : 0;
}

bool storeParity(termios& settings, int code)
{
    for (const Parity& entry : parity_arr) {
        if (entry.code == code) {
            // Clearing comes before setting. Going from odd to even, code 2 removes PARODD and
            // keeps PARENB on.
            settings.c_cflag = (settings.c_cflag & ~entry.cflagClear) | entry.cflagSet;
            settings.c_iflag = (settings.c_iflag & ~entry.iflagClear) | entry.iflagSet;
            return true;
        }
    }
    return false;
}

int loadParity(const termios& settings)
{
    // PARENB has to be tested first: code 0 leaves PARODD as it was, so that bit alone does not
    // mean odd parity.
    if ((settings.c_cflag & PARENB) == 0) {
        return 0;
    }
    return (settings.c_cflag & PARODD) != 0 ? 1 : 2;
}

void storeRawMode(termios& settings)
{
    settings.c_cflag |= CLOCAL | CREAD | HUPCL;
    settings.c_cflag &= ~CRTSCTS;
    settings.c_oflag &= ~(OPOST | OLCUC | ONLCR | ONOCR | OCRNL | ONLRET);
    settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    // Also wipes the INPCK that storeParity() sets for odd and even, so raw mode must be stored
    // before parity.
    settings.c_iflag = 0;
    // Reads always follow a readiness wait, so this timer only bounds a
    // stray blocking read.
    settings.c_cc[VTIME] = 30;
    // With VMIN at 0, a read returns as soon as a byte is there, or with 0 bytes once VTIME's 30
    // tenths of a second have passed.
    settings.c_cc[VMIN] = 0;
}

bool keptByDriver(const termios& wanted, const termios& applied)
{
    constexpr tcflag_t compared = PARENB | CREAD;
    const tcflag_t size = wanted.c_cflag & CSIZE;
    // CS5 is 0 on Linux, so a request for 5 bits skips the size comparison.
    return (wanted.c_cflag & compared) != (applied.c_cflag & compared) ||
           (size != 0 && size != (applied.c_cflag & CSIZE));
}

} // namespace line_settings
