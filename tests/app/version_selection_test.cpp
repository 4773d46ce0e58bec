/*
 * Checks the helpers that choose a version. parse_update_spec splits "branch:version" at the last
 * colon, so "a:b:3" gives branch "a:b". version_matches treats the wanted version as a prefix that
 * must end at a dot or at the end of the string. select_version scans the catalogue from the end
 * for the first match and can demand an exact one.
 */
#include "app/version_selection.hpp"

#include <gtest/gtest.h>

using namespace qv::Updater;

TEST(UpdateSpec, BranchAndVersion) {
    struct Case {
        const char* text;
        const char* branch;
        const char* version;
    };
    for (const Case& c : {Case{"testing:2.1", "testing", "2.1"}, Case{"2.1", "", "2.1"},
                          Case{"beta", "beta", ""}, Case{":2.1", "", "2.1"},
                          Case{"testing:", "testing", ""}, Case{"", "", ""},
                          Case{"a:b:3", "a:b", "3"}}) {
        const UpdateSpec wanted = parse_update_spec(c.text);
        EXPECT_EQ(wanted.branch, c.branch) << c.text;
        EXPECT_EQ(wanted.version, c.version) << c.text;
    }
}

TEST(VersionMatches, PrefixEndsAtAPoint) {
    EXPECT_TRUE(version_matches("2.1", "2.1"));
    EXPECT_TRUE(version_matches("2.1.7", "2.1"));
    EXPECT_FALSE(version_matches("2.10", "2.1"));
    EXPECT_FALSE(version_matches("2", "2.1"));
    EXPECT_FALSE(version_matches("2.1", "2.1.0"));
    EXPECT_FALSE(version_matches("2.1", ""));
}

TEST(SelectVersion, NewestMatchingFromTheEnd) {
    UpdateInfo catalogue;
    for (const char* version : {"2.0", "2.1.6.900", "2.1.7.123", "2.10", "3.0"})
        catalogue.versions.push_back(VersionEntry{version, "t", "id", 1, ""});
    EXPECT_EQ(select_version(catalogue, "", false).version, "3.0");
    EXPECT_EQ(select_version(catalogue, "2.1", false).version, "2.1.7.123");
    EXPECT_EQ(select_version(catalogue, "2.1.6.900", true).version, "2.1.6.900");
    try {
        select_version(catalogue, "2.1", true);
        FAIL() << "an exact match of 2.1 was found";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "2.1");
    }
    try {
        select_version(UpdateInfo{}, "", false);
        FAIL() << "an empty catalogue gave a version";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "No versions available");
    }
}
