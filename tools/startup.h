#ifndef TOOLS_STARTUP_H
#define TOOLS_STARTUP_H

class UART;

namespace jixin {

// What a program does with the configured port between start-up and close.
using Exchange = void (*)(UART& uart);

// Converts like atoi() for every value that fits in an int; out-of-range
// values saturate at INT_MIN or INT_MAX instead of being undefined.
int parse_int(const char* text);

// Puts /dev/null on whichever of descriptors 0, 1 and 2 is closed (a
// service started with its output closed), so that the port never takes
// one of those numbers and the programs' lines never reach the module.
void keep_standard_descriptors_open();

// The whole main() shared by both programs: checks and converts the five
// arguments, opens and configures the port, runs the exchange, closes.
// Returns the process exit status.
int run_tool(int argc, char** argv, Exchange exchange);

// Seconds after which the throw-away step starts no further call: on a line
// that never falls quiet it ends with the call then under way, 3 to 6 s in.
constexpr long discard_bound_seconds = 3;

// Reads and throws away input in 12-byte calls until one comes back short,
// so that stale bytes are never taken for the module's answer; on a line
// that keeps every call full, until discard_bound_seconds have passed.
void discard_stale_input(UART& uart);

} // namespace jixin

#endif
