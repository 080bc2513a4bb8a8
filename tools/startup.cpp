#include "startup.h"

#include "Deadline.h"
#include "UART.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace jixin {

int parse_int(const char* text)
{
    // strtol() is defined for any input; it reports overflow by saturating
    // at LONG_MIN/LONG_MAX, which are wider than int on 64-bit hosts.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void keep_standard_descriptors_open()
{
    // open() takes the lowest free number: while that is 0, 1 or 2, one of
    // them was closed and now reads and writes nothing.
    int null = -1;
    do {
        null = ::open("/dev/null", O_RDWR);
    } while (null >= 0 && null <= STDERR_FILENO);
    if (null > STDERR_FILENO) {
        ::close(null);
    }
}

int run_tool(int argc, char** argv, Exchange exchange)
{
    keep_standard_descriptors_open();
    if (argc != 6) {
        puts("Vantrel [UartDevice] [BaudRate] [DataBits] [Parity] [StopBits]");
        return -1;
    }
    const std::string device = argv[1];
    const int baudrate = parse_int(argv[2]);
    const int databits = parse_int(argv[3]);
    const int parity = parse_int(argv[4]);
    const int stopbits = parse_int(argv[5]);

    UART uart;
    if (!uart.open(device.c_str())) {
        printf("Korbisk error,open uart[%s] failed!\n", device.c_str());
        return 0;
    }
    // A refused value keeps what open() left; the setter says why, if at all.
    uart.setBaudrate(baudrate);
    uart.setDatabits(databits);
    uart.setParity(parity);
    uart.setStopbits(stopbits);

    exchange(uart);
    uart.close();
    return 0;
}

void discard_stale_input(UART& uart)
{
    constexpr int chunk = 12;
    constexpr int budget_seconds = 3;
    // A module that never falls quiet (a log without pause, a status line
    // whose length keeps every call full) would hold the step for ever: no
    // call starts once it has run for a quiet line's call. A line that falls
    // quiet ends it as before, so every timing there stays.
    const timespec until = deadline::add(deadline::now(), discard_bound_seconds, 0);
    unsigned char buffer[chunk] = {};
    while (uart.receive(buffer, chunk, budget_seconds) == chunk) {
        const timespec left = deadline::left(until, deadline::now());
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            break;
        }
    }
}

} // namespace jixin
