/*
 * Tests parse_version, format_version and the ordering of packed versions. pack puts four 16-bit
 * groups into one 64-bit value, first group highest, so comparing integers compares versions group
 * by group. Parsing reads at most four groups and fills missing ones with 0. A group out of range
 * ends the number, keeping the groups before it. Malformed text throws std::invalid_argument.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using qv::PackedVersion;

constexpr PackedVersion pack(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    // E.g. pack(2, 3, 9, 0) is 2<<48 | 3<<32 | 9<<16.
    return a << 48 | b << 32 | c << 16 | d;
}

struct ParseCase {
    const char* text;
    PackedVersion version;
};

TEST(ParseVersion, ReadsUpToFourGroups) {
    // A group outside 0 to 65535, or a negative one, stops parsing; "1.70000.3" keeps only the 1
    // and gives 1.0.0.0.
    const ParseCase cases[] = {
        {"2.3", pack(2, 3, 0, 0)},
        {"2.3.9", pack(2, 3, 9, 0)},
        {"1.2.3.4", pack(1, 2, 3, 4)},
        {"1.2.3.4.5", pack(1, 2, 3, 4)},
        {"1.2.3.4.", pack(1, 2, 3, 4)}, // nothing is read after the fourth group
        {"65535.65535.65535.65535", pack(65535, 65535, 65535, 65535)},
        {"0", 0},
        {"007.08", pack(7, 8, 0, 0)},
        {" 2.+3", pack(2, 3, 0, 0)}, // strtol's leading blanks and signs
        {"70000.1", 0},              // a group out of range ends the number
        {"1.70000.3", pack(1, 0, 0, 0)},
        {"1.-2.3", pack(1, 0, 0, 0)},
        {"-1", 0},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(qv::parse_version(c.text), c.version) << c.text;
}

TEST(ParseVersion, RejectsTextThatIsNoNumber) {
    // "1.2." is rejected, while "1.2.3.4." is accepted because reading stops after four groups;
    // the message is "<text> is not a valid version number".
    for (const std::string text : {"", "1.2.", "1..2", ".1", "abc", "1.2x", "1,2", "1 .2"}) {
        try {
            qv::parse_version(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), text + " is not a valid version number");
        }
    }
    // An embedded NUL after "1.2" is rejected rather than treated as the end of the text.
    EXPECT_THROW(qv::parse_version(std::string("1.2\0.3", 5)), std::invalid_argument);
}

TEST(FormatVersion, WritesTheFourGroups) {
    EXPECT_EQ(qv::format_version(qv::parse_version("2.3.9")), "2.3.9.0");
    EXPECT_EQ(qv::format_version(pack(65535, 1, 65535, 0)), "65535.1.65535.0");
    EXPECT_EQ(qv::format_version(0), "0.0.0.0");
}

TEST(PackedVersion, ComparesGroupByGroup) {
    // 2.3.10 beats 2.3.9.1234 because the third group is compared before the fourth.
    EXPECT_GT(qv::parse_version("2.3.10"), qv::parse_version("2.3.9.1234"));
    EXPECT_GT(qv::parse_version("2.4"), qv::parse_version("2.3.65535.65535"));
    EXPECT_EQ(qv::parse_version("2.3"), qv::parse_version("2.3.0.0"));
}

} // namespace
