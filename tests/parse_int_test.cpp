// Argument conversion: atoi() where atoi() is defined, saturation elsewhere.
#include "startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// atoi() itself supplies the expected values, which works only while the number fits in an int;
// beyond that its result is undefined.
TEST(ParseInt, MatchesAtoiForEveryValueThatFits)
{
    const char* texts[] = {"9600",   "  42",  "\t\n\v\f\r 7", "-7",  "+8",     "9600abc", "abc", "",
                           "0x10",   "--5",   "+-5",          "- 5", "007",    "1e3",     "12 34",
                           "-0",     "2147483647", "-2147483648", " +115200 baud"};
    for (const char* text : texts) {
        EXPECT_EQ(jixin::parse_int(text), std::atoi(text)) << '"' << text << '"';
    }
}

TEST(ParseInt, SaturatesOutOfRangeValues)
{
    // Expected values are written out here. 4294967296 is 2 to the power 32, which would become 0
    // if cut to 32 bits, so it tells saturation from wrapping.
    const std::pair<const char*, int> cases[] = {
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999999", INT_MIN},
        {"  4294967296x", INT_MAX},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(jixin::parse_int(text), value) << text;
    }
}

} // namespace
