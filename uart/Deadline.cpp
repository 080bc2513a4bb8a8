/*
 * Keeps a wait's end as an absolute monotonic time and turns the remainder into poll() timeouts. A
 * caller fixes the end once with now() and add(), then calls left() and pollMilliseconds() before
 * each wait.
 */
#include "Deadline.h"

#include <algorithm>
#include <limits>

namespace deadline {

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec add(timespec t, long seconds, long nanos)
{
    // One below the maximum, so that the carry from the nanoseconds still fits.
    constexpr time_t latest = std::numeric_limits<time_t>::max() - 1;
    t.tv_sec = t.tv_sec > latest - seconds ? latest : t.tv_sec + seconds;
    t.tv_nsec += nanos;
    if (t.tv_nsec >= nanos_per_second) {
        t.tv_sec += 1;
        t.tv_nsec -= nanos_per_second;
    }
    return t;
}

timespec left(const timespec& until, const timespec& now)
{
    timespec wait{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
    // Borrows a second: 5.2 s minus 3.9 s gives 2 s and -0.7 s, which becomes 1.3 s.
    if (wait.tv_nsec < 0) {
        wait.tv_sec -= 1;
        wait.tv_nsec += nanos_per_second;
    }
    if (wait.tv_sec < 0) {
        wait = timespec{0, 0};
    }
    return wait;
}

int pollMilliseconds(const timespec& wait, bool* more)
{
    constexpr int longest = std::numeric_limits<int>::max();
    // Past poll()'s reach before multiplying: seconds * 1000 could overflow.
    if (wait.tv_sec > longest / 1000) {
        *more = true;
        return longest;
    }
    const long long ms = static_cast<long long>(wait.tv_sec) * 1000 + (wait.tv_nsec + 999999) / 1000000;
    *more = ms > longest;
    return static_cast<int>(std::min<long long>(ms, longest));
}

} // namespace deadline
