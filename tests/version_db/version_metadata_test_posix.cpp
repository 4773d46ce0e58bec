/*
 * Tests the version database: parsing the metadata object into VersionInfo, and reading it and the
 * per-module file lists from one archive. `parse` and `json_error` feed JSON text straight to
 * `parse_version_info`; the database tests build real archives and go through `read_version_info`
 * and `read_file_list`. Missing keys and wrong types each have their own error text, a missing
 * file list answers false while a broken one throws, and the archive's reader slot must be free
 * again after each call.
 */
#include "metadata/version_metadata.hpp"

#include "metadata/json.hpp"
#include "platform/file_stream.hpp"
#include "support/test_support.hpp"
#include "version_db/zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using krt_test::TempDir;
using krt_test::ZipMaker;
using qv::Updater::VersionInfo;
using Info = qv::Updater::FileInfoParser::Info;
using Groups = std::vector<std::vector<std::string>>;

VersionInfo parse(const std::string& text) {
    VersionInfo info;
    // `parse_json` builds the tree, and `parse_version_info` reads the keys from its root into
    // `info`.
    const qv::Updater::JsonTree tree = qv::Updater::parse_json(text);
    qv::Updater::parse_version_info(tree.get(), info);
    return info;
}

std::string json_error(const std::string& text) {
    try {
        parse(text);
    } catch (const qv::Updater::JsonError& error) {
        return error.what();
    }
    // Success gives this text, which no expected message matches, so the check fails visibly.
    return "(no error)";
}

TEST(VersionMetadata, ReadsEveryKey) {
    const VersionInfo info = parse(R"({"version": "1.2.3", "timestamp": "2024-05-01", "modules": ["base", "hd", "sd"],
        "launch": "bin/game.exe", "exclusive_modules": [["hd", "sd"], "base"], "unknown": 1})");
    EXPECT_EQ(info.version, "1.2.3");
    EXPECT_EQ(info.timestamp, "2024-05-01");
    EXPECT_EQ(info.modules, (std::vector<std::string>{"base", "hd", "sd"}));
    EXPECT_EQ(info.launch, "bin/game.exe");
    // A group written as one string is a group of one.
    EXPECT_EQ(info.exclusive_modules, (Groups{{"hd", "sd"}, {"base"}}));

    // One module may be given as a plain string.
    EXPECT_EQ(parse(R"({"version": "1", "timestamp": "t", "modules": "base", "launch": "x"})").modules,
              std::vector<std::string>{"base"});
}

TEST(VersionMetadata, AbsentGroupsLeaveAnEmptyList) {
    VersionInfo info;
    // The prefilled group must be gone afterwards: missing "exclusive_modules" replaces the list
    // with an empty one instead of keeping the old content.
    info.exclusive_modules = {{"old"}};
    const qv::Updater::JsonTree tree =
        qv::Updater::parse_json(R"({"version": "1", "timestamp": "t", "modules": [], "launch": "x"})");
    qv::Updater::parse_version_info(tree.get(), info);
    EXPECT_TRUE(info.exclusive_modules.empty());
}

TEST(VersionMetadata, MissingAndMistypedKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"timestamp": "t", "modules": [], "launch": "x"})", "Can't get json version"},
        {R"({"version": "1", "modules": [], "launch": "x"})", "Can't get json timestamp"},
        {R"({"version": "1", "timestamp": "t", "launch": "x"})", "Can't get json modules"},
        {R"({"version": "1", "timestamp": "t", "modules": []})", "Can't get json launch"},
        {R"({"version": 1, "timestamp": "t", "modules": [], "launch": "x"})", "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": 3, "launch": "x"})", "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": ["a", 3], "launch": "x"})", "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": [], "launch": null})", "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": [], "launch": "x", "exclusive_modules": "a"})",
         "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": [], "launch": "x", "exclusive_modules": [1]})",
         "json type error"},
        {R"({"version": "1", "timestamp": "t", "modules": [], "launch": "x", "exclusive_modules": [["a", {}]]})",
         "json type error"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(json_error(text), message) << text;
}

// Minimal valid metadata, reused by the archive tests, with the modules "base" and "hd".
const char* const metadata = R"({"version": "7", "timestamp": "2024", "modules": ["base", "hd"], "launch": "bin/g"})";

TEST(VersionDatabase, MetadataAndFileListsFromOneArchive) {
    TempDir dir;
    krt_test::make_zip(ZipMaker::zip_tool, dir.path() / "version_info.zdb",
                       {{"metadata.json", metadata},
                        {"modules/base/common.json", R"([["bin/g", "aa", 3], ["data/x", "bb", 4]])"},
                        {"modules/base/lang_en.json", R"([["voice/en", "cc", 5]])"},
                        {"modules/hd/common.json", "[]"}});
    qv::UnzipFile archive(dir / "version_info.zdb");

    VersionInfo info;
    // Reads "metadata.json" through a reader that must be released again, or the list reads below
    // would be refused.
    qv::Updater::read_version_info(archive, info);
    EXPECT_EQ(info.version, "7");
    EXPECT_EQ(info.modules, (std::vector<std::string>{"base", "hd"}));

    // The archive stays usable for the lists; missing parts answer false.
    std::vector<std::string> names;
    const auto collect = [&](const Info& entry) { names.push_back(entry.filename); };
    // `collect` appends across calls, so the final vector shows what each successful read added
    // and in what order.
    EXPECT_TRUE(qv::Updater::read_file_list(archive, "base", "common", collect));
    EXPECT_FALSE(qv::Updater::read_file_list(archive, "base", "arch_x86_64", collect));
    EXPECT_TRUE(qv::Updater::read_file_list(archive, "base", "lang_en", collect));
    // An empty list exists, so this answers true while adding no names.
    EXPECT_TRUE(qv::Updater::read_file_list(archive, "hd", "common", collect));
    EXPECT_FALSE(qv::Updater::read_file_list(archive, "hd", "lang_en", collect));
    // A module that the archive does not hold at all also answers false rather than throwing.
    EXPECT_FALSE(qv::Updater::read_file_list(archive, "sd", "common", collect));
    EXPECT_EQ(names, (std::vector<std::string>{"bin/g", "data/x", "voice/en"}));
}

TEST(VersionDatabase, BrokenListsAndMetadataFail) {
    TempDir dir;
    // 70000 leading spaces push the whole metadata object past the first 65536 bytes, so the part
    // that is read holds no complete JSON.
    const std::string padding(70000, ' ');
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "db.zip",
                       {{"metadata.json", padding + metadata},
                        {"modules/base/common.json", R"([["../evil", "aa", 3]])"}});
    qv::UnzipFile archive(dir / "db.zip");

    // Only the first 65536 bytes of the metadata are read.
    VersionInfo info;
    EXPECT_THROW(qv::Updater::read_version_info(archive, info), qv::Updater::JsonError);
    // A list that exists but is invalid is an error, not a missing part.
    try {
        // "../evil" breaks the name rules of the file list parser, so its "invalid format" error
        // comes through unchanged.
        qv::Updater::read_file_list(archive, "base", "common", [](const Info&) {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid format");
    }
    // Both readers were released on the way out.
    EXPECT_FALSE(qv::Updater::read_file_list(archive, "base", "arch_x86_64", [](const Info&) {}));
}

TEST(VersionDatabase, MissingMetadataIsAnOpenError) {
    TempDir dir;
    krt_test::make_zip(ZipMaker::python_deflated, dir.path() / "db.zip", {{"other.json", "{}"}});
    qv::UnzipFile archive(dir / "db.zip");
    VersionInfo info;
    // A missing metadata member is the FileOpenError from opening its reader, not a JSON error.
    EXPECT_THROW(qv::Updater::read_version_info(archive, info), qv::FileOpenError);
}

TEST(VersionDatabase, MemberNames) {
    // Member names are "modules/<module>/<part>.json".
    EXPECT_EQ(qv::Updater::file_list_member("base", "common"), "modules/base/common.json");
    EXPECT_EQ(qv::Updater::file_list_member("hd", "arch_x86_64"), "modules/hd/arch_x86_64.json");
}

} // namespace
