/*
 * Reports whether the module says anything within 180 windows of one second. run_tool() opens and
 * configures the port, lends it to watch_module() and closes it afterwards. Old input is drained
 * first, so that only fresh bytes count.
 */
#include "UART.h"
#include "startup.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int window_size = 12;
constexpr int windows = 180;
constexpr int window_seconds = 1;

// One line: the bytes as two-digit lower-case hex, each taken unsigned.
void print_cmd(const unsigned char* data, int len)
{
    printf("cmd Buffers: [ ");
    for (int i = 0; i < len; ++i) {
        printf("0x%02x ", static_cast<unsigned>(data[i]));
    }
    puts("]");
}

void watch_module(UART& uart)
{
    jixin::discard_stale_input(uart);
    bool heard = false;
    for (int window = 0; window < windows && !heard; ++window) {
        unsigned char buffer[window_size] = {};
        // May return fewer than 12 bytes, so only the first got bytes are printed.
        const int got = uart.receive(buffer, window_size, window_seconds);
        if (got > 0) {
            print_cmd(buffer, got);
            heard = true;
        } else {
            puts("jixin checking ...");
        }
    }
    puts(heard ? "jixin checking finish " : "jixin checking outtime ");
}

} // namespace

int main(int argc, char** argv)
{
    return jixin::run_tool(argc, argv, watch_module);
}
