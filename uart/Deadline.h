#ifndef UART_DEADLINE_H
#define UART_DEADLINE_H

#include <ctime>

// The reply waits' deadlines on the monotonic clock. The arithmetic takes
// the time as an argument, so that it is tested without a clock.
namespace deadline {

constexpr long nanos_per_second = 1000000000L;

// Now, on the monotonic clock.
timespec now();

// t plus seconds and nanos (0 <= nanos < 1 s); saturates rather than
// overflow a 32-bit time_t on huge budgets.
timespec add(timespec t, long seconds, long nanos);

// The time from now until the deadline; never negative.
timespec left(const timespec& until, const timespec& now);

// A wait of `wait` in poll()'s whole milliseconds, rounded up: waking a
// little late is harmless, early is a short budget. Longer than poll() can
// take (24 days) gives INT_MAX and sets *more, for another wait after it.
int pollMilliseconds(const timespec& wait, bool* more);

} // namespace deadline

#endif
