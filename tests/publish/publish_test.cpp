/*
 * Publishes product trees into a repository in a temporary folder and reads the result back as the
 * updater would. PublishRoundTrip writes four module/part folders in SetUp and, over one or two
 * publishes, checks the object files, the file database and the branch catalogue. PublishRefusals
 * checks that bad sources, options and catalogues raise PublishError and leave the repository as
 * it was. expect_list compares a file list with the contents written, and string_at and int_at
 * read required catalogue fields.
 */
#include "publish/publish_fixture.hpp"

#include "metadata/json.hpp"
#include "tools/krt_publish/publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using krt_test::random_bytes;
using krt_test::sha256_hex;
using krt_test::text_lines;
using qv::Publish::PublishError;
using qv::Publish::PublishOptions;
using Info = qv::Updater::FileInfoParser::Info;
namespace json = qv::Updater;

// The parts read_database asks for. No tree here writes lang_de, so it checks that a missing part
// gets no list.
const std::vector<std::string> all_parts = {"common", "arch_x86_64", "lang_en", "lang_de"};

// name -> content of one part, for comparing with a file list.
using PartFiles = std::map<std::string, std::string>;

// Walks the list and the map in step, so the list must come in the map's order, sorted by name.
// Every entry's file time must be 0.
void expect_list(const std::vector<Info>& list, const PartFiles& files) {
    ASSERT_EQ(list.size(), files.size());
    auto expected = files.begin();
    for (const Info& entry : list) {
        EXPECT_EQ(entry.filename, expected->first);
        EXPECT_EQ(entry.filehash, sha256_hex(expected->second)) << entry.filename;
        EXPECT_EQ(entry.filesize, static_cast<std::int64_t>(expected->second.size())) << entry.filename;
        EXPECT_EQ(entry.filetime, 0);
        ++expected;
    }
}

std::string string_at(yajl_val node, const char* key) { return json::get_string(json::get_required(node, key, yajl_t_any)); }
std::int64_t int_at(yajl_val node, const char* key) { return json::get_int(json::get_required(node, key, yajl_t_any)); }

class PublishRoundTrip : public krt_test::PublishFixture {
protected:
    void SetUp() override {
        // Contents chosen to hit each storage case: compressible text, a second file with
        // identical text, random bytes that do not shrink, bytes that start with the gzip
        // signature, a single byte and an empty file.
        base_common = {
            {"bin/game.exe", "#!/bin/sh\necho game\n"},
            {"data/text.txt", text_lines(20000, "text")},
            {"data/copy.txt", text_lines(20000, "text")},
            {"data/random.bin", random_bytes(70000, 1)},
            {"data/looks_gzipped.bin", "\x1f\x8b" + random_bytes(5000, 2)},
            {"data/one.bin", "Z"},
            {"data/empty.bin", ""},
        };
        // The other three parts each hold one file, spread across lang, arch and common folders of
        // three modules.
        base_lang = {{"voice/en.txt", "hello"}};
        hd_arch = {{"textures/hd.bin", random_bytes(3000, 3)}};
        sd_common = {{"textures/sd.bin", random_bytes(2000, 4)}};
        write_tree();
        put_updater("updater build 1");
    }

    // The source is removed first so that a file erased from a map also disappears from disk.
    void write_tree() {
        fs::remove_all(source());
        for (const auto& [name, content] : base_common)
            put("base/common/" + name, content);
        for (const auto& [name, content] : base_lang)
            put("base/lang_en/" + name, content);
        for (const auto& [name, content] : hd_arch)
            put("hd/arch_x86_64/" + name, content);
        for (const auto& [name, content] : sd_common)
            put("sd/common/" + name, content);
    }

    void put_updater(const std::string& content) {
        updater = content;
        // The updater lives outside the source tree so it is not published as a product file.
        krt_test::write_text_file(dir.path() / "KRT_updater.exe", content);
    }

    // Sets the changelog, a bulk limit and the updater so the catalogue carries all of them after
    // the first publish.
    PublishOptions first_options() {
        PublishOptions options = this->options("1.0", "2024-01-01T00:00:00Z");
        options.exclusive_modules = {{"hd", "sd"}};
        options.changelog_url = "https://example/changes/1.0";
        options.bulk.max_file_size = 100000;
        options.updater = krt_test::native(dir.path() / "KRT_updater.exe");
        options.updater_version = "2.4.1.0";
        return options;
    }

    void expect_database(const qv::Publish::PublishResult& result, const std::string& version) {
        const Database database = read_database(result.database_id, result.database_size, all_parts);
        EXPECT_EQ(database.info.version, version);
        EXPECT_EQ(database.info.launch, "bin/game.exe");
        // No module list is given in these options, and all three folders are expected in name
        // order.
        EXPECT_EQ(database.info.modules, (std::vector<std::string>{"base", "hd", "sd"}));
        EXPECT_EQ(database.info.exclusive_modules, (std::vector<std::vector<std::string>>{{"hd", "sd"}}));
        // Four lists: the four parts written, without lang_de.
        ASSERT_EQ(database.lists.size(), 4u);
        expect_list(database.lists.at("base/common"), base_common);
        expect_list(database.lists.at("base/lang_en"), base_lang);
        expect_list(database.lists.at("hd/arch_x86_64"), hd_arch);
        expect_list(database.lists.at("sd/common"), sd_common);
    }

    PartFiles base_common, base_lang, hd_arch, sd_common;
    std::string updater;
};

TEST_F(PublishRoundTrip, TwoVersionsIntoOneRepository) {
    const qv::Publish::PublishResult first = qv::Publish::publish(first_options());
    EXPECT_EQ(first.modules, (std::vector<std::string>{"base", "hd", "sd"}));
    // Seven base files, one base lang file, one hd file and one sd file make 10.
    EXPECT_EQ(first.files, 10u);
    // Nine distinct contents (the copy shares its object), the database and
    // the updater.
    EXPECT_EQ(first.objects_added, 11u);
    expect_database(first, "1.0");

    // Every object is named by the hash of what the updater makes of it.
    const auto objects = object_files();
    EXPECT_EQ(objects.size(), 11u);
    for (const auto& [name, path] : objects) {
        // The subfolder is named by the first two characters of the object's name.
        EXPECT_EQ(path.parent_path().filename().string(), name.substr(0, 2));
        EXPECT_EQ(krt_test::decode_object(path).hash, name);
    }

    {
        const json::JsonTree tree = read_catalogue();
        EXPECT_EQ(json::get_string_list(json::get_required(tree.get(), "download_url", yajl_t_any)),
                  first_options().download_urls);
        const yajl_val bulk = json::get_required(tree.get(), "bulk", yajl_t_object);
        EXPECT_EQ(int_at(bulk, "max_file_size"), 100000);
        // max_request_files was never set, so the catalogue must not hold the key at all.
        EXPECT_EQ(json::get_optional(bulk, "max_request_files"), nullptr);
        const yajl_val updater_node = json::get_required(tree.get(), "updater", yajl_t_object);
        EXPECT_EQ(string_at(updater_node, "version"), "2.4.1.0");
        // The updater build is stored as a two-element array: the hash of the updater file, then
        // its size.
        const yajl_val build = json::get_required(updater_node, "x86_64", yajl_t_array);
        ASSERT_EQ(json::array_length(build), 2u);
        EXPECT_EQ(json::get_string(json::array_element(build, 0)), sha256_hex(updater));
        EXPECT_EQ(json::get_int(json::array_element(build, 1)), static_cast<std::int64_t>(updater.size()));
        EXPECT_EQ(krt_test::decode_object(object_file(sha256_hex(updater))).content, updater);

        const yajl_val versions = json::get_required(tree.get(), "versions2", yajl_t_array);
        ASSERT_EQ(json::array_length(versions), 1u);
        const yajl_val entry = json::array_element(versions, 0);
        EXPECT_EQ(int_at(entry, "format"), 2);
        EXPECT_EQ(string_at(entry, "version"), "1.0");
        EXPECT_EQ(string_at(entry, "timestamp"), "2024-01-01T00:00:00Z");
        EXPECT_EQ(string_at(entry, "database_id"), first.database_id);
        EXPECT_EQ(int_at(entry, "database_size"), static_cast<std::int64_t>(first.database_size));
        EXPECT_EQ(string_at(entry, "changelog_url"), "https://example/changes/1.0");
    }

    // Version 2: one file changed, one added, one removed.
    std::map<std::string, fs::file_time_type> times;
    // The write times taken here prove below that a second publish leaves the objects that already
    // exist untouched.
    for (const auto& [name, path] : objects)
        times[name] = fs::last_write_time(path);
    base_common["data/text.txt"] = text_lines(20000, "changed");
    base_common["data/new.txt"] = "a new file\n";
    base_common.erase("data/random.bin");
    write_tree();

    PublishOptions second = options("1.1", "2024-02-01T00:00:00Z");
    // With no download URLs, the second publish relies on those the catalogue already holds; for a
    // new branch this would be refused.
    second.download_urls.clear();
    second.exclusive_modules = {{"hd", "sd"}};
    const qv::Publish::PublishResult result = qv::Publish::publish(second);
    // The changed file, the new file and the new database.
    EXPECT_EQ(result.objects_added, 3u);
    expect_database(result, "1.1");

    const auto after = object_files();
    // random.bin was removed from the tree, but its object stays, so the count only grows by
    // three.
    EXPECT_EQ(after.size(), objects.size() + 3);
    for (const auto& [name, time] : times) {
        ASSERT_TRUE(after.count(name)) << name;
        // An unchanged write time shows the object was skipped rather than written again.
        EXPECT_EQ(fs::last_write_time(after.at(name)), time) << name << " was rewritten";
    }
    for (const std::string& added : {sha256_hex(base_common["data/text.txt"]), sha256_hex("a new file\n"),
                                     result.database_id})
        EXPECT_TRUE(after.count(added) && !times.count(added)) << added;

    // The catalogue keeps what this publish did not give.
    const json::JsonTree tree = read_catalogue();
    EXPECT_EQ(json::get_string_list(json::get_required(tree.get(), "download_url", yajl_t_any)),
              first_options().download_urls);
    EXPECT_EQ(int_at(json::get_required(tree.get(), "bulk", yajl_t_object), "max_file_size"), 100000);
    EXPECT_EQ(string_at(json::get_required(tree.get(), "updater", yajl_t_object), "version"), "2.4.1.0");
    const yajl_val versions = json::get_required(tree.get(), "versions2", yajl_t_array);
    ASSERT_EQ(json::array_length(versions), 2u);
    EXPECT_EQ(string_at(json::array_element(versions, 0), "database_id"), first.database_id);
    EXPECT_EQ(string_at(json::array_element(versions, 1), "version"), "1.1");
    EXPECT_EQ(string_at(json::array_element(versions, 1), "database_id"), result.database_id);
    // The second publish gave no changelog, so its entry has none, while the first keeps its own.
    EXPECT_EQ(json::get_optional(json::array_element(versions, 1), "changelog_url"), nullptr);

    // Nothing of the scratch work stays behind.
    EXPECT_FALSE(fs::exists(repo() / ".staging"));
    // The versions folder holds only the release catalogue, with no temporary files beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo() / "versions"), fs::directory_iterator()), 1);
}

TEST_F(PublishRoundTrip, ObjectsAreCompressedOnlyWhenItPaysOrIsNeeded) {
    qv::Publish::publish(first_options());
    const auto stored = [&](const std::string& name) {
        return krt_test::read_text_file(object_file(sha256_hex(base_common.at(name))));
    };
    // A body counts as gzip when it starts with the two signature bytes 1f 8b.
    const auto is_gzip = [](const std::string& body) { return body.size() >= 2 && body.compare(0, 2, "\x1f\x8b") == 0; };

    // Random data does not shrink and is stored as it is, as are a tiny
    // script and the empty file.
    EXPECT_EQ(stored("data/random.bin"), base_common.at("data/random.bin"));
    EXPECT_EQ(stored("bin/game.exe"), base_common.at("bin/game.exe"));
    EXPECT_EQ(stored("data/empty.bin"), "");
    // Text shrinks.
    EXPECT_TRUE(is_gzip(stored("data/text.txt")));
    // Repetitive text must shrink to under a quarter of its size.
    EXPECT_LT(stored("data/text.txt").size(), base_common.at("data/text.txt").size() / 4);
    // A content that begins like gzip would be unpacked by the updater, and a
    // single byte would never be passed on: both travel compressed although
    // compression makes them larger.
    for (const char* name : {"data/looks_gzipped.bin", "data/one.bin"}) {
        const std::string body = stored(name);
        EXPECT_TRUE(is_gzip(body)) << name;
        EXPECT_GT(body.size(), base_common.at(name).size()) << name;
        // Decoding still returns the exact original, so the updater gets the right bytes back.
        EXPECT_EQ(krt_test::decode_object(object_file(sha256_hex(base_common.at(name)))).content, base_common.at(name));
    }
}

// Publishing the same tree with the same options into another repository must give the same
// database id, so the database depends only on the tree and the options.
TEST_F(PublishRoundTrip, SameTreeGivesTheSameDatabase) {
    PublishOptions options = first_options();
    const std::string id = qv::Publish::publish(options).database_id;
    options.repo = krt_test::native(dir.path() / "mirror");
    EXPECT_EQ(qv::Publish::publish(options).database_id, id);
}

TEST_F(PublishRoundTrip, ModulesInTheGivenOrderAndOnlyThose) {
    PublishOptions options = first_options();
    // Only sd and base, in that order; hd is left out of the publish.
    options.modules = {"sd", "base"};
    // The exclusive group names hd, which is no longer published and would be refused.
    options.exclusive_modules.clear();
    const auto result = qv::Publish::publish(options);
    const Database database = read_database(result.database_id, result.database_size, all_parts);
    EXPECT_EQ(database.info.modules, (std::vector<std::string>{"sd", "base"}));
    EXPECT_EQ(database.lists.count("hd/arch_x86_64"), 0u);
    EXPECT_TRUE(database.info.exclusive_modules.empty());
}

// An existing catalogue is merged into, not replaced: keys this publish knows nothing of survive,
// download_url stays a plain string, and the earlier version entry stays first.
TEST_F(PublishRoundTrip, KeepsWhatAnExistingCatalogueHolds) {
    fs::create_directories(catalogue().parent_path());
    krt_test::write_text_file(catalogue(), R"({"download_url": "https://old.example/objects/",
        "extra": {"list": [1, 2.50, true, false, null, "s"]},
        "bulk": {"max_request_files": 100, "max_file_size": 1},
        "versions2": [{"format": 3, "version": "0.9", "timestamp": "2023", "database_id": "x", "database_size": 1}]})");
    PublishOptions options = this->options("1.0", "2024");
    options.download_urls.clear();
    // bulk merges key by key: max_file_size goes from 1 to 5, max_request_bytes is added as 7, and
    // max_request_files keeps its 100.
    options.bulk.max_file_size = 5;
    options.bulk.max_request_bytes = 7;
    const auto result = qv::Publish::publish(options);

    const std::string text = krt_test::read_text_file(catalogue());
    const json::JsonTree tree = read_catalogue();
    EXPECT_EQ(string_at(tree.get(), "download_url"), "https://old.example/objects/");
    // Numbers keep their text.
    EXPECT_NE(text.find("2.50"), std::string::npos) << text;
    const yajl_val list = json::get_required(json::get_required(tree.get(), "extra", yajl_t_object), "list", yajl_t_array);
    EXPECT_EQ(json::array_length(list), 6u);
    const yajl_val bulk = json::get_required(tree.get(), "bulk", yajl_t_object);
    EXPECT_EQ(int_at(bulk, "max_request_files"), 100);
    EXPECT_EQ(int_at(bulk, "max_file_size"), 5);
    EXPECT_EQ(int_at(bulk, "max_request_bytes"), 7);
    const yajl_val versions = json::get_required(tree.get(), "versions2", yajl_t_array);
    ASSERT_EQ(json::array_length(versions), 2u);
    // The older entry keeps its format 3, although new entries are written with format 2.
    EXPECT_EQ(int_at(json::array_element(versions, 0), "format"), 3);
    EXPECT_EQ(string_at(json::array_element(versions, 1), "database_id"), result.database_id);
    // No updater was given and none was stored before, so no updater key appears.
    EXPECT_EQ(json::get_optional(tree.get(), "updater"), nullptr);
}

// A publish that is refused writes no catalogue; one refused for its source
// or options writes no object either.
struct Refusal {
    // A label shown through SCOPED_TRACE, so a failing case can be told apart.
    const char* what;
    // Spoils either the source tree through the fixture or the options, before the publish is
    // tried.
    std::function<void(krt_test::PublishFixture&, PublishOptions&)> prepare;
    // A part of the text the PublishError must contain.
    const char* message_part;
};

class PublishRefusals : public krt_test::PublishFixture {};

TEST_F(PublishRefusals, BadSourcesAndOptions) {
    const Refusal cases[] = {
        {"unknown part folder", [](auto& f, auto&) { f.put("base/extras/x", "x"); }, "is not a part folder"},
        {"part without a suffix", [](auto& f, auto&) { f.put("base/arch_/x", "x"); }, "is not a part folder"},
        {"file outside the parts", [](auto& f, auto&) { f.put("base/readme.txt", "x"); }, "is not a part folder"},
        {"file beside the modules", [](auto& f, auto&) { f.put("notes.txt", "x"); }, "is not a module folder"},
        {"listed module missing", [](auto&, auto& o) { o.modules = {"base", "nope"}; }, "Module nope has no folder"},
        {"module listed twice", [](auto&, auto& o) { o.modules = {"base", "base"}; }, "listed twice"},
        {"module name with a comma", [](auto&, auto& o) { o.modules = {"a,b"}; }, "cannot be a module name"},
        {"exclusive group names a stranger", [](auto&, auto& o) { o.exclusive_modules = {{"base", "nope"}}; },
         "not published"},
        {"no download URL for a new branch", [](auto&, auto& o) { o.download_urls.clear(); }, "download URLs"},
        {"download URL without a slash", [](auto&, auto& o) { o.download_urls = {"https://cdn/objects"}; },
         "must end with '/'"},
        {"branch with a slash", [](auto&, auto& o) { o.branch = "a/b"; }, "Branch name"},
        {"branch with a query", [](auto&, auto& o) { o.branch = "release?x=1"; }, "Branch name"},
        {"hidden branch", [](auto&, auto& o) { o.branch = ".release"; }, "Branch name"},
        {"launch outside", [](auto&, auto& o) { o.launch = "../game.exe"; }, "Launch path"},
        {"updater without version", [](auto&, auto& o) { o.updater = QV_T("/bin/sh"); }, "both its file and"},
        {"updater version invalid",
         [](auto&, auto& o) {
             o.updater = QV_T("/bin/sh");
             o.updater_version = "two";
         },
         "is not a valid version number"},
        {"negative bulk limit", [](auto&, auto& o) { o.bulk.max_request_files = -1; }, "cannot be negative"},
        {"source missing", [](auto&, auto& o) { o.source += QV_T("-missing"); }, "does not exist"},
    };
    // Each case starts from an empty repository and a fresh tree holding one valid file, so no
    // case sees another case's leftovers.
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        fs::remove_all(source());
        fs::remove_all(repo());
        put("base/common/bin/game.exe", "game");
        PublishOptions options = this->options("1.0", "2024");
        refusal.prepare(*this, options);
        try {
            qv::Publish::publish(options);
            // Reached only when publish returned instead of throwing.
            ADD_FAILURE() << "published";
        } catch (const PublishError& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.message_part), std::string::npos) << error.what();
        }
        // Neither a catalogue nor any object may be left behind by a refused publish.
        EXPECT_FALSE(fs::exists(catalogue()));
        EXPECT_TRUE(object_files().empty());
    }
}

TEST_F(PublishRefusals, ConflictsWithTheCatalogue) {
    put("base/common/bin/game.exe", "game");
    // A first publish creates the catalogue that the cases below must conflict with.
    qv::Publish::publish(options("1.0", "2024-05"));
    const std::string before = krt_test::read_text_file(catalogue());

    // A version already published is refused, and so is a new version whose timestamp is equal to
    // or earlier than the last one, whether written the same way or with more precision.
    const std::pair<PublishOptions, const char*> cases[] = {
        {options("1.0", "2024-06"), "already published"},
        {options("1.1", "2024-05"), "is not later than 2024-05"},
        {options("1.1", "2024-04-30"), "is not later than"},
    };
    for (const auto& [options, message] : cases) {
        try {
            qv::Publish::publish(options);
            ADD_FAILURE() << "published " << options.version << " " << options.timestamp;
        } catch (const PublishError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
        // The catalogue must stay byte for byte as it was.
        EXPECT_EQ(krt_test::read_text_file(catalogue()), before);
    }

    // Another branch is another catalogue.
    PublishOptions testing = options("1.0", "2024-05");
    // Each branch has its own catalogue, so version 1.0 can be published again under testing.
    testing.branch = "testing";
    qv::Publish::publish(testing);
    EXPECT_TRUE(fs::exists(repo() / "versions" / "testing"));
}

TEST_F(PublishRefusals, CatalogueTheUpdaterCouldNotRead) {
    put("base/common/bin/game.exe", "game");
    fs::create_directories(catalogue().parent_path());

    // Growing past the size the updater reads.
    const std::string near_limit =
        "{\"download_url\": \"https://cdn/\", \"padding\": \"" + std::string(65400, 'p') + "\"}";
    krt_test::write_text_file(catalogue(), near_limit);
    try {
        qv::Publish::publish(options("1.0", "2024"));
        ADD_FAILURE() << "published";
    } catch (const PublishError& error) {
        EXPECT_NE(std::string(error.what()).find("remove old versions"), std::string::npos) << error.what();
    }
    EXPECT_EQ(krt_test::read_text_file(catalogue()), near_limit);

    // Truncated JSON, a top-level array, versions2 as an object instead of an array, and a
    // catalogue already too large to read because of leading spaces: each must be refused and left
    // unchanged.
    for (const std::string& broken : {std::string("{\"download_url\": "), std::string("[]"),
                                      std::string("{\"versions2\": {}, \"download_url\": \"https://cdn/\"}"),
                                      std::string(70000, ' ') + "{}"}) {
        krt_test::write_text_file(catalogue(), broken);
        EXPECT_THROW(qv::Publish::publish(options("1.0", "2024")), PublishError) << broken.substr(0, 60);
        EXPECT_EQ(krt_test::read_text_file(catalogue()), broken);
    }
}

} // namespace
