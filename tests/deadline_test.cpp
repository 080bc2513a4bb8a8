/*
 * Checks deadline arithmetic on literal timespec values, with no clock read and no sleeping. A
 * start plus a budget gives a deadline, the deadline minus the present time gives what is left,
 * and that remainder becomes a poll timeout. Each step is tested alone, mostly where nanoseconds
 * carry, a subtraction borrows or a range runs out.
 */
#include "Deadline.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace {

constexpr long ms = 1000000L;
constexpr time_t latest = std::numeric_limits<time_t>::max();

void expectTime(const timespec& t, time_t seconds, long nanos)
{
    EXPECT_EQ(t.tv_sec, seconds);
    EXPECT_EQ(t.tv_nsec, nanos);
}

TEST(Deadline, AddCarriesNanosecondsAndSaturatesBeforeOverflow)
{
    expectTime(deadline::add({10, 600 * ms}, 0, 500 * ms), 11, 100 * ms);
    expectTime(deadline::add({10, 999999999}, 2, 1), 13, 0);
    expectTime(deadline::add({10, 0}, 3, 0), 13, 0);
    // A budget of INT_MAX seconds from a clock far along: no wrap to the past.
    const timespec far = deadline::add({latest - 5, 0}, INT_MAX, 0);
    // The sum saturates at latest - 1, one below the type's maximum.
    EXPECT_EQ(far.tv_sec, latest - 1);
    EXPECT_GT(far.tv_sec, latest - 5);
}

TEST(Deadline, LeftBorrowsAndNeverGoesNegative)
{
    // 12.1 s minus 10.6 s borrows a second for the nanoseconds and leaves 1.5 s.
    expectTime(deadline::left({12, 100 * ms}, {10, 600 * ms}), 1, 500 * ms);
    expectTime(deadline::left({12, 0}, {12, 0}), 0, 0);
    expectTime(deadline::left({12, 0}, {12, 1}), 0, 0);
    expectTime(deadline::left({12, 0}, {20, 0}), 0, 0);
}

TEST(Deadline, PollMillisecondsRoundUpAndSplitWhatPollCannotTake)
{
    struct Case {
        timespec wait;
        int ms;
        bool more;
    };
    const Case cases[] = {{{0, 0}, 0, false},
                          {{0, 1}, 1, false},          // never early
                          {{0, 999999}, 1, false},
                          {{0, 1000001}, 2, false},
                          {{1, 0}, 1000, false},
                          {{2147483, 647 * ms}, INT_MAX, false},
                          {{2147483, 647 * ms + 1}, INT_MAX, true},   // 24.8 days: another wait after
                          {{latest - 1, 0}, INT_MAX, true}};
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails.
        bool more = !c.more;
        EXPECT_EQ(deadline::pollMilliseconds(c.wait, &more), c.ms) << c.wait.tv_sec << "." << c.wait.tv_nsec;
        EXPECT_EQ(more, c.more) << c.wait.tv_sec << "." << c.wait.tv_nsec;
    }
}

} // namespace
