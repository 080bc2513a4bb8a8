#include "UART.h"

#include "Deadline.h"
#include "LineSettings.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// At about a millisecond a poll, 1152000 / rate polls last as long as about
// 115 ten-bit characters take on the line: ample for the short frames sent.
constexpr int drain_poll_budget = 1152000;

// Waits until fd is readable or the deadline passes (no deadline: no limit).
// Returns 1 when readable, 0 when the time ran out, negative on failure.
// poll() has no ceiling on descriptor numbers, unlike select()'s fd_set, and
// when a stop signal interrupts it the kernel restarts it against its
// original end time, so time spent stopped still counts.
int waitReadable(int fd, const timespec* until)
{
    for (;;) {
        int timeoutMs = -1;
        bool more = false;
        if (until != nullptr) {
            timeoutMs = deadline::pollMilliseconds(deadline::left(*until, deadline::now()), &more);
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        if (ready != 0 || !more) {
            return ready;
        }
    }
}

// Applies settings now, and fails with EINVAL when the driver quietly kept
// some of them. glibc's tcsetattr checks the same; doing it here makes a
// refused setting read the same whatever C library the programs are built
// on. Out of line, as changeOption below: inlined into every setter they
// cost the small programs a kilobyte.
[[gnu::noinline]] int applySettings(int fd, const termios& wanted)
{
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        return -1;
    }
    const int saved = errno;
    termios applied{};
    if (tcgetattr(fd, &applied) != 0) {
        errno = saved; // cannot tell: the change itself went through
        return 0;
    }
    if (line_settings::keptByDriver(wanted, applied)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

enum class Change { Applied, Refused, Failed };

// The steps of every setter but the speed's: read the settings, store one
// option in them, drop pending input and apply them.
[[gnu::noinline]] Change changeOption(int fd, bool (*store)(termios&, int), int code)
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return Change::Failed;
    }
    if (!store(options, code)) {
        return Change::Refused;
    }
    tcflush(fd, TCIFLUSH);
    if (applySettings(fd, options) != 0) {
        perror("SetupSerial 3");
        return Change::Failed;
    }
    return Change::Applied;
}

} // namespace

UART::UART() : baudrate(-1), databits(-1), stopbits(-1), parity(-1), fd(-1) {}

UART::~UART() = default;

void UART::setDeviceName(const std::string& name)
{
    deviceName = name;
}

bool UART::open()
{
    return open(deviceName.c_str());
}

bool UART::open(const char* path)
{
    // Re-opening must not leak the descriptor already held.
    close();
    // O_NOCTTY: a session leader (a service's main process) must not take
    // the port as its controlling terminal, whose hang-up would kill it.
    // O_NONBLOCK: open must not wait for a carrier on a line whose CLOCAL
    // another program cleared; init() sets CLOCAL, and every transfer blocks
    // as on a port opened plainly. FIONBIO clears it as fcntl would, and
    // costs nothing: musl's fcntl added 3 KiB to the MIPS builds.
    fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        return false;
    }
    int blocking = 0;
    if (ioctl(fd, FIONBIO, &blocking) != 0) {
        return false;
    }
    return init();
}

bool UART::init()
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("getattr error");
        return false;
    }
    tcflush(fd, TCIOFLUSH);

    line_settings::storeRawMode(options);

    tcflush(fd, TCIOFLUSH);
    if (applySettings(fd, options) != 0) {
        perror("setattr error");
        return false;
    }
    return true;
}

void UART::close()
{
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

bool UART::setBaudrate(int rate)
{
    // Rates outside the table leave the line alone but are still recorded:
    // send() sizes its drain wait from them.
    termios probe{};
    if (line_settings::storeBaudrate(probe, rate)) {
        termios options{};
        // Without the current settings there is nothing sound to apply.
        if (tcgetattr(fd, &options) != 0) {
            perror("SetupSerial 1");
            return false;
        }
        tcflush(fd, TCIOFLUSH);
        line_settings::storeBaudrate(options, rate);
        tcflush(fd, TCIOFLUSH);
        if (applySettings(fd, options) != 0) {
            perror("tcsetattr fd1");
            return false;
        }
        tcflush(fd, TCIOFLUSH);
    }
    baudrate = rate;
    return true;
}

bool UART::setDatabits(int bits)
{
    // A count outside 5 to 8 is refused without a word.
    if (changeOption(fd, line_settings::storeDatabits, bits) != Change::Applied) {
        return false;
    }
    databits = bits;
    return true;
}

bool UART::setStopbits(int code)
{
    const Change change = changeOption(fd, line_settings::storeStopbits, code);
    // Code 1 (one and a half) is refused without a word.
    if (change == Change::Refused && code != 1) {
        fprintf(stderr, "Unsupported stop bits(%d)\n", code);
    }
    if (change != Change::Applied) {
        return false;
    }
    stopbits = code;
    return true;
}

bool UART::setParity(int code)
{
    const Change change = changeOption(fd, line_settings::storeParity, code);
    if (change == Change::Refused) {
        fprintf(stderr, "Unsupported parity\n");
    }
    if (change != Change::Applied) {
        return false;
    }
    parity = code;
    return true;
}

bool UART::setParameter(int rate, int bits, int stopCode, int parityCode)
{
    return setBaudrate(rate) && setDatabits(bits) && setStopbits(stopCode) && setParity(parityCode);
}

void UART::printParam() const
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("getattr error");
        return;
    }
    printf("getattr,c_iflag=0x%x,c_oflag=0x%x,c_cflag=0x%x,c_lflag=0x%x\n",
           static_cast<unsigned>(options.c_iflag), static_cast<unsigned>(options.c_oflag),
           static_cast<unsigned>(options.c_cflag), static_cast<unsigned>(options.c_lflag));
}

int UART::drainPollLimit(int rate)
{
    const int limit = rate > 0 ? drain_poll_budget / rate : 0;
    // A rate that gives no positive bound (none recorded, 0 from a bad
    // argument, negative, or above 1152000) falls back to the slowest rate's
    // bound, so a transmitter stuck busy cannot hold a boot script forever.
    return limit > 0 ? limit : drain_poll_budget / line_settings::slowest_baudrate;
}

int UART::send(const unsigned char* data, int len)
{
    int written = 0;
    while (written < len) {
        const ssize_t n = ::write(fd, data + written, static_cast<size_t>(len - written));
        if (n <= 0) {
            break;
        }
        written += static_cast<int>(n);
    }
    fsync(fd);

    // write() returns once the bytes are queued; wait until they have left
    // the board so that a reply wait starts when the module could answer.
    const int limit = drainPollLimit(baudrate);
    int polls = 0;
    int status = -1;
    for (;;) {
        if (ioctl(fd, TIOCSERGETLSR, &status) < 0) {
            return -1;
        }
        if (status == TIOCSER_TEMT) {
            break;
        }
        if (status == 0) {
            ++polls;
        }
        if (polls == limit) {
            break;
        }
        usleep(1000);
    }
    return written;
}

int UART::receive(unsigned char* data, int len, int timeout)
{
    if (len <= 0) {
        return 0;
    }
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // One deadline for the whole call: the second wait gets what the first
    // left.
    timespec until{};
    if (timeout >= 0) {
        until = timeout == 0 ? deadline::add(deadline::now(), 0, deadline::nanos_per_second / 2)
                             : deadline::add(deadline::now(), timeout, 0);
    }
    const timespec* limit = timeout >= 0 ? &until : nullptr;

    int total = 0;
    int reads = 0;
    while (total < len) {
        const int ready = waitReadable(fd, limit);
        if (ready <= 0) {
            return ready < 0 ? ready : total;
        }
        const ssize_t n = ::read(fd, data + total, static_cast<size_t>(len - total));
        if (n < 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            return total;
        }
        total += static_cast<int>(n);
        if (timeout == 0) {
            return total;
        }
        if (++reads > 1) {
            return total;
        }
    }
    return total;
}
