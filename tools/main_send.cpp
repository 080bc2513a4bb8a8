/*
 * Sends a fixed reboot frame up to three times until something answers. run_tool() owns the port
 * and lends it to reboot_module(), which drains old input first so that it cannot pass for a
 * reply.
 */
#include "UART.h"
#include "startup.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char reboot_frame[] = {0xAA, 0x04, 0x00, 0x13, 0x02, 0xC3, 0xEB, 0xAA};
constexpr int attempts = 3;
constexpr int reply_size = 10;
constexpr int reply_wait_seconds = 1;

void reboot_module(UART& uart)
{
    jixin::discard_stale_input(uart);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        unsigned char frame[sizeof reboot_frame];
        memcpy(frame, reboot_frame, sizeof frame);
        const int sent = uart.send(frame, static_cast<int>(sizeof frame));
        if (sent != static_cast<int>(sizeof frame)) {
            printf("Uart send failed! return %d.\n", sent);
            // A failed send uses up an attempt without waiting for a reply.
            continue;
        }
        unsigned char reply[reply_size] = {};
        const int got = uart.receive(reply, reply_size, reply_wait_seconds);
        // Any byte counts as the answer; its content is not examined.
        if (got > 0) {
            printf("jixin reboot success %d.\n", got);
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return jixin::run_tool(argc, argv, reboot_module);
}
