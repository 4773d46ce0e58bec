/*
 * Exercises parse_update_info, which fills an UpdateInfo from a parsed JSON catalogue for one
 * platform and returns how many version entries it dropped as errors, and build_update_path, which
 * forms the catalogue request path from a Config. The cases cover default limits, the updater
 * entry, filtering of versions2 entries by format and requirements, entries that are dropped or
 * counted, errors that abort the whole read, and a second read into the same UpdateInfo.
 */
#include "metadata/json.hpp"
#include "metadata/update_info.hpp"

#include <gtest/gtest.h>

using namespace qv::Updater;

namespace {

// The version is packed as major in the bits from 48 up, minor in bits 32 to 47 and the build
// below, giving 6.1.7601 on x86_64.
const Platform windows7{(6ull << 48) | (1ull << 32) | 7601, "x86_64"};

// Reports the dropped-entry count through skipped only when a pointer is given.
UpdateInfo parse(const std::string& text, int* skipped = nullptr) {
    UpdateInfo info;
    const JsonTree tree = parse_json(text);
    const int count = parse_update_info(tree.get(), info, windows7);
    if (skipped)
        *skipped = count;
    return info;
}

std::string with_versions(const std::string& entries) {
    return R"({"download_url": "http://a/", "versions2": [)" + entries + "]}";
}

// Builds an entry with every field the tests treat as needed, so extra can add or vary one more
// field.
std::string entry(const std::string& version, const std::string& extra = "") {
    return R"({"version": ")" + version +
           R"(", "timestamp": "t", "database_id": "ab", "database_size": 10)" + extra + "}";
}

} // namespace

TEST(UpdateInfo, MinimalCatalogueKeepsTheDefaultLimits) {
    // A single download_url string becomes a one-element list, and the bulk limits keep their
    // defaults.
    const UpdateInfo info = parse(R"({"download_url": "http://objects/"})");
    EXPECT_EQ(info.download_url, std::vector<std::string>{"http://objects/"});
    EXPECT_EQ(info.max_file_size, 512000);
    EXPECT_EQ(info.max_request_files, 256);
    EXPECT_EQ(info.max_request_bytes, 15728640);
    EXPECT_TRUE(info.updater_version.empty());
    EXPECT_TRUE(info.versions.empty());
    EXPECT_TRUE(info.loaded);
}

TEST(UpdateInfo, FullCatalogue) {
    const UpdateInfo info = parse(R"({
        "download_url": ["http://a/", "http://b/"],
        "updater": {"version": "2.3.10", "x86_64": ["cafe", 1234]},
        "bulk": {"max_file_size": 1000, "max_request_files": "12", "max_request_bytes": -5},
        "versions2": [{"version": "1.0", "timestamp": "2020", "database_id": "d1",
                       "database_size": 77, "changelog_url": "https://log"}]})");
    EXPECT_EQ(info.download_url.size(), 2u);
    EXPECT_EQ(info.updater_version, "2.3.10");
    EXPECT_EQ(info.updater_object, "cafe");
    EXPECT_EQ(info.updater_size, 1234);
    EXPECT_EQ(info.max_file_size, 1000);
    // The string "12" is accepted as a number.
    EXPECT_EQ(info.max_request_files, 12);
    EXPECT_EQ(info.max_request_bytes, 15728640); // a negative number is unusable
    ASSERT_EQ(info.versions.size(), 1u);
    EXPECT_EQ(info.versions[0].database_id, "d1");
    EXPECT_EQ(info.versions[0].database_size, 77);
    EXPECT_EQ(info.versions[0].changelog_url, "https://log");
}

TEST(UpdateInfo, UpdaterNeedsTwoElementsAndAVersion) {
    // An updater array with one element is not used.
    EXPECT_TRUE(parse(R"({"download_url": "u", "updater": {"x86_64": ["only"]}})")
                    .updater_object.empty());
    // Only the x86_64 entry counts, so an i386 one leaves the updater empty even with a version.
    EXPECT_TRUE(parse(R"({"download_url": "u", "updater": {"i386": ["x", 1], "version": "9"}})")
                    .updater_version.empty());
    try {
        // An updater entry for this platform without a version throws JsonError instead of being
        // skipped.
        parse(R"({"download_url": "u", "updater": {"x86_64": ["x", 1]}})");
        FAIL() << "no error";
    } catch (const JsonError& error) {
        EXPECT_STREQ(error.what(), "Can't get json version");
    }
}

TEST(UpdateInfo, MissingDownloadUrlFailsTheWholeRead) {
    EXPECT_THROW(parse(R"({"versions2": []})"), JsonError);
    // A download_url that is neither a string nor a list is as fatal as a missing one.
    EXPECT_THROW(parse(R"({"download_url": 5})"), JsonError);
}

TEST(UpdateInfo, EntriesAreFilteredOrCounted) {
    struct Case {
        const char* name;
        std::string extra;
        bool listed;
        int errors;
    };
    // Each row is one entry with one extra field; listed says whether it survives and errors is
    // the returned count. Format 3, another architecture, an unknown requirement and a
    // requirements field that is not an object all drop the entry without counting it; only the
    // empty arch array counts as an error.
    const Case cases[] = {
        {"plain", "", true, 0},
        {"format 3 is skipped silently", R"(, "format": 3)", false, 0},
        {"format given as the string 2", R"(, "format": "2")", true, 0},
        {"unreadable format counts as 2", R"(, "format": "x")", true, 0},
        {"arch array with our name", R"(, "requirements": {"arch": ["x86", "x86_64"]})", true, 0},
        {"arch string of another", R"(, "requirements": {"arch": "x86"})", false, 0},
        {"empty arch array is an error", R"(, "requirements": {"arch": []})", false, 1},
        {"unknown requirement", R"(, "requirements": {"gpu": "x"})", false, 0},
        {"requirements not an object", R"(, "requirements": 5)", false, 0},
        {"windows 6.1 met on 6.1.7601", R"(, "requirements": {"windows": "6.1"})", true, 0},
        {"windows 6.2 not met", R"(, "requirements": {"windows": "6.2"})", false, 0},
        {"windows 6.1.1 not met", R"(, "requirements": {"windows": "6.1.1"})", false, 0},
        {"changelog of another kind is ignored", R"(, "changelog_url": 5)", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1 so a count that is never written shows up as a failure.
        int errors = -1;
        const UpdateInfo info = parse(with_versions(entry("1.0", c.extra)), &errors);
        EXPECT_EQ(info.versions.size(), c.listed ? 1u : 0u);
        EXPECT_EQ(errors, c.errors);
    }
}

// The entry without database_id and the one with a numeric version are each dropped and counted,
// while the entries around them are kept in order.
TEST(UpdateInfo, BrokenEntriesAreSkippedAndTheRestKept) {
    int errors = 0;
    const UpdateInfo info = parse(
        with_versions(entry("1.0") + R"(, {"version": "1.1", "timestamp": "t"}, )" +
                      R"({"version": 2, "timestamp": "t", "database_id": "x", "database_size": 1}, )" +
                      entry("1.2")),
        &errors);
    ASSERT_EQ(info.versions.size(), 2u);
    EXPECT_EQ(info.versions[0].version, "1.0");
    EXPECT_EQ(info.versions[1].version, "1.2");
    EXPECT_EQ(errors, 2);
}

TEST(UpdateInfo, InvalidWindowsVersionEndsTheRead) {
    // A malformed windows version escapes as std::invalid_argument and aborts the whole read
    // instead of dropping one entry.
    EXPECT_THROW(parse(with_versions(entry("1", R"(, "requirements": {"windows": "6..1"})"))),
                 std::invalid_argument);
}

TEST(UpdateInfo, SecondReadAppendsVersions) {
    UpdateInfo info;
    for (const char* url : {"http://first/", "http://second/"}) {
        const JsonTree tree =
            parse_json(R"({"download_url": ")" + std::string(url) + R"(", "versions2": [)" +
                       entry("1") + "]}");
        // Reads into the same info: download_url is replaced by the second read while versions
        // accumulate.
        parse_update_info(tree.get(), info, windows7);
    }
    EXPECT_EQ(info.download_url, std::vector<std::string>{"http://second/"});
    EXPECT_EQ(info.versions.size(), 2u);
}

TEST(UpdatePath, QueryHoldsWhatIsKnown) {
    Config config;
    // With no argument and no branch the path is "release". A non-empty first argument overrides
    // config.branch.
    EXPECT_EQ(build_update_path("", config, ""), "release");
    config.branch = "beta";
    EXPECT_EQ(build_update_path("", config, ""), "beta");
    EXPECT_EQ(build_update_path("testing", config, ""), "testing");
    config.version = "2.1";
    config.arch = "x86_64";
    config.lang = "EN";
    config.modules = {"base", "dlc"};
    // Query fields appear only when set, in the order src, ver, arch, lang, mods, with the modules
    // joined by commas.
    EXPECT_EQ(build_update_path("", config, "steam"),
              "beta?src=steam&ver=2.1&arch=x86_64&lang=EN&mods=base,dlc");
    config.version.clear();
    EXPECT_EQ(build_update_path("", config, ""), "beta?arch=x86_64&lang=EN&mods=base,dlc");
}
