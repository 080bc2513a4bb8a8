// Prints the codes the UART class takes for each line option, and what
// each leaves on the line, for the board tool's test to hold its own
// tables against:
//   baudrate RATE ...
//   databits CODE=BITS ...
//   parity CODE=none|odd|even ...
//   stopbits CODE=BITS ...
//   throw_away_bound SECONDS
//   drain_polls RATE=POLLS ... (the drain wait's bound at each rate)
#include "LineSettings.h"
#include "UART.h"
#include "startup.h"

#include <cstdio>
#include <string>

namespace {

// Every rate Linux has a speed code for: the table can hold no other.
constexpr int linux_rates[] = {50,      75,      110,     134,     150,     200,     300,     600,
                               1200,    1800,    2400,    4800,    9600,    19200,   38400,   57600,
                               115200,  230400,  460800,  500000,  576000,  921600,  1000000, 1152000,
                               1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
// Codes around the ones a user may type, refused ones included.
constexpr int first_code = -2;
constexpr int last_code = 16;

template <typename Show>
void printCodes(const char* name, bool (*store)(termios&, int), Show show)
{
    std::printf("%s", name);
    for (int code = first_code; code <= last_code; ++code) {
        termios settings{};
        if (store(settings, code)) {
            std::printf(" %d=%s", code, std::string(show(settings)).c_str());
        }
    }
    std::printf("\n");
}

} // namespace

int main()
{
    using namespace line_settings;
    std::printf("baudrate");
    for (const int rate : linux_rates) {
        termios settings{};
        if (storeBaudrate(settings, rate) && loadBaudrate(settings) == rate) {
            std::printf(" %d", rate);
        }
    }
    std::printf("\n");
    printCodes("databits", storeDatabits, [](const termios& t) { return std::to_string(loadDatabits(t)); });
    printCodes("parity", storeParity, [](const termios& t) {
        const char* const names[] = {"none", "odd", "even"};
        return names[loadParity(t)];
    });
    printCodes("stopbits", storeStopbits, [](const termios& t) { return loadStopbits(t) == 2 ? "2" : "1"; });
    std::printf("throw_away_bound %ld\n", jixin::discard_bound_seconds);
    std::printf("drain_polls");
    for (const int rate : linux_rates) {
        std::printf(" %d=%d", rate, UART::drainPollLimit(rate));
    }
    std::printf("\n");
    return 0;
}
