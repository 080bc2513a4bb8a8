#include "UART.h"

#include "Deadline.h"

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

// The rates a user may type, and the terminal codes they map to, scanned in
// this order.
constexpr int name_arr[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};
constexpr speed_t speed_arr[] = {B115200, B57600, B38400, B19200, B9600,
                                 B4800,   B2400,  B1200,  B300};
static_assert(sizeof name_arr / sizeof name_arr[0] == sizeof speed_arr / sizeof speed_arr[0],
              "the speed table's columns must line up");

// At about a millisecond a poll, 1152000 / rate polls last as long as about
// 115 ten-bit characters take on the line: ample for the short frames sent.
constexpr int drain_poll_budget = 1152000;
constexpr int slowest_table_rate = name_arr[sizeof name_arr / sizeof name_arr[0] - 1];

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
// another character size, parity or receiver state (a USB bridge that has
// no 6-bit characters keeps the old size and says nothing). glibc's
// tcsetattr checks the same; doing it here makes a refused setting read
// the same whatever C library the programs are built on.
int applySettings(int fd, const termios& wanted)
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
    constexpr tcflag_t kept = PARENB | CREAD;
    const tcflag_t size = wanted.c_cflag & CSIZE;
    if ((wanted.c_cflag & kept) != (applied.c_cflag & kept) || (size != 0 && size != (applied.c_cflag & CSIZE))) {
        errno = EINVAL;
        return -1;
    }
    return 0;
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
    fd = ::open(path, O_RDWR);
    if (fd == -1) {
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

    options.c_cflag |= CLOCAL;
    options.c_cflag |= CREAD;
    options.c_cflag &= ~CRTSCTS;
    options.c_cflag |= HUPCL;

    options.c_oflag &= ~(OPOST | OLCUC | ONLCR | ONOCR | OCRNL | ONLRET);
    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);

    // Reads always follow a readiness wait, so this timer only bounds a
    // stray blocking read.
    options.c_cc[VTIME] = 30;
    options.c_cc[VMIN] = 0;

    options.c_iflag = 0;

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
    for (size_t i = 0; i < sizeof name_arr / sizeof name_arr[0]; ++i) {
        if (name_arr[i] != rate) {
            continue;
        }
        termios options{};
        // Without the current settings there is nothing sound to apply.
        if (tcgetattr(fd, &options) != 0) {
            perror("SetupSerial 1");
            return false;
        }
        tcflush(fd, TCIOFLUSH);
        cfsetispeed(&options, speed_arr[i]);
        cfsetospeed(&options, speed_arr[i]);
        tcflush(fd, TCIOFLUSH);
        if (applySettings(fd, options) != 0) {
            perror("tcsetattr fd1");
            return false;
        }
        tcflush(fd, TCIOFLUSH);
    }
    // Rates outside the table leave the line alone but are still recorded:
    // send() sizes its drain wait from them.
    baudrate = rate;
    return true;
}

bool UART::setDatabits(int bits)
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    options.c_cflag &= ~CSIZE;
    switch (bits) {
    case 5: options.c_cflag |= CS5; break;
    case 6: options.c_cflag |= CS6; break;
    case 7: options.c_cflag |= CS7; break;
    case 8: options.c_cflag |= CS8; break;
    default: return false;
    }
    tcflush(fd, TCIFLUSH);
    if (applySettings(fd, options) != 0) {
        perror("SetupSerial 3");
        return false;
    }
    databits = bits;
    return true;
}

bool UART::setStopbits(int code)
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    switch (code) {
    case 0: options.c_cflag &= ~CSTOPB; break;
    case 1: return false;
    case 2: options.c_cflag |= CSTOPB; break;
    default:
        fprintf(stderr, "Unsupported stop bits(%d)\n", code);
        return false;
    }
    tcflush(fd, TCIFLUSH);
    if (applySettings(fd, options) != 0) {
        perror("SetupSerial 3");
        return false;
    }
    stopbits = code;
    return true;
}

bool UART::setParity(int code)
{
    termios options{};
    if (tcgetattr(fd, &options) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    switch (code) {
    case 0:
        options.c_cflag &= ~PARENB;
        options.c_iflag &= ~INPCK;
        break;
    case 1:
        options.c_cflag |= (PARENB | PARODD);
        options.c_iflag |= INPCK;
        options.c_iflag &= ~(PARMRK | IGNPAR);
        break;
    case 2:
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        options.c_iflag |= INPCK;
        options.c_iflag &= ~(PARMRK | IGNPAR);
        break;
    case 3:
    case 4:
        options.c_cflag &= ~PARENB;
        break;
    default:
        fprintf(stderr, "Unsupported parity\n");
        return false;
    }
    tcflush(fd, TCIFLUSH);
    if (applySettings(fd, options) != 0) {
        perror("SetupSerial 3");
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
    return limit > 0 ? limit : drain_poll_budget / slowest_table_rate;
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
