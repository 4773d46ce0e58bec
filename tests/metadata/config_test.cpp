#include "engine/engine.hpp"
#include "metadata/config.hpp"
#include "platform/file_stream.hpp"
#include "support/test_controller.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using krt_test::read_text_file;
using krt_test::write_text_file;

class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : engine(controller) { engine.install_dir = krt_test::native(dir.path()); }

    std::filesystem::path at(const std::string& name) const { return dir.path() / name; }

    void write(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(at(name).parent_path());
        write_text_file(at(name), content);
    }

    // Loads text as "autoupdate.cfg" and answers the error text, if any.
    std::string load_error(const std::string& text) {
        write("autoupdate.cfg", text);
        try {
            engine.load_config();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    krt_test::TempDir dir;
    krt_test::TestController controller;
    qv::Updater::Engine engine;
};

TEST_F(ConfigTest, MissingFileLeavesTheConfigurationEmpty) {
    EXPECT_FALSE(engine.load_config());
    EXPECT_TRUE(controller.logged("INFO : No config file.\r\n"));
    EXPECT_EQ(engine.config.arch, "");
    EXPECT_EQ(engine.config.lang, "");
}

TEST_F(ConfigTest, LoadsEveryKeyAndLogsTheSummary) {
    write("autoupdate.cfg", R"({"WARNING": "x", "arch": "x86_64", "lang": "FR", "modules": ["core", "hd"],
        "version": "1.5.2", "timestamp": "1700000000", "launch": "bin/game.exe", "branch": "testing",
        "update_url": "http://updates.invalid/", "exclusive_modules": [["a", "b"], "c", 5, ["d"]]})");
    EXPECT_TRUE(engine.load_config());
    const qv::Updater::Config& config = engine.config;
    EXPECT_EQ(config.arch, "x86_64");
    EXPECT_EQ(config.lang, "FR");
    EXPECT_EQ(config.modules, (std::vector<std::string>{"core", "hd"}));
    EXPECT_EQ(config.version, "1.5.2");
    EXPECT_EQ(config.timestamp, "1700000000");
    EXPECT_EQ(config.launch, "bin/game.exe");
    EXPECT_EQ(config.branch, "testing");
    EXPECT_EQ(config.update_url, "http://updates.invalid/");
    EXPECT_EQ(config.exclusive_modules,
              (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}}));
    EXPECT_TRUE(controller.logged("INFO : KRT/1.5.2 (x86_64; FR;  core,hd)\r\n"));
    EXPECT_TRUE(controller.logged("INFO : branch: testing\r\n"));
}

TEST_F(ConfigTest, DefaultsAndTheLanguageFile) {
    struct Case {
        const char* config;
        const char* lang_file; // nullptr: no file
        const char* arch;
        const char* lang;
    };
    const Case cases[] = {
        {"{}", nullptr, "x86_64", "EN"},
        {R"({"lang": "EN", "arch": "arm"})", "DE\r\n", "arm", "DE"},
        {R"({"lang": "FR"})", "", "x86_64", "EN"},
        {R"({"lang": 5, "arch": ["x"]})", nullptr, "x86_64", "EN"},
        {R"({"lang": "FR"})", nullptr, "x86_64", "FR"},
    };
    for (const Case& c : cases) {
        engine.config = {};
        std::filesystem::remove(at("Config/lang.cfg"));
        if (c.lang_file)
            write("Config/lang.cfg", c.lang_file);
        write("autoupdate.cfg", c.config);
        EXPECT_TRUE(engine.load_config()) << c.config;
        EXPECT_EQ(engine.config.arch, c.arch) << c.config;
        EXPECT_EQ(engine.config.lang, c.lang) << c.config;
    }
}

TEST_F(ConfigTest, MalformedFileLogsItsContentAndFails) {
    const std::string text = "{\"version\": \"1.0\",";
    EXPECT_EQ(load_error(text).rfind("JSON error: ", 0), 0u);
    const std::string& error_line = controller.lines.at(controller.lines.size() - 3);
    EXPECT_EQ(error_line.rfind("ERROR: Can't parse config: JSON error: ", 0), 0u) << error_line;
    EXPECT_EQ(controller.lines.at(controller.lines.size() - 2),
              "INFO : Config contents: --- BEGIN ---\r\n" + text + "\r\n");
    EXPECT_EQ(controller.lines.back(), "INFO : Config contents: ---  END  ---\r\n");

    EXPECT_EQ(load_error(R"({"modules": ["a", 1]})"), "json type error");
    EXPECT_TRUE(controller.logged("ERROR: Can't parse config: json type error\r\n"));
    EXPECT_EQ(load_error(R"({"exclusive_modules": [["a", 1]]})"), "json type error");
}

TEST_F(ConfigTest, OversizedFileIsCutAndFailsToParse) {
    const std::string text = "{\"launch\": \"" + std::string(70000, 'x') + "\"}";
    EXPECT_EQ(load_error(text).rfind("JSON error: ", 0), 0u);
}

TEST_F(ConfigTest, UnreadableFileFailsWithTheFileError) {
    std::filesystem::create_directory(at("autoupdate.cfg"));
    EXPECT_THROW(engine.load_config(), qv::FileReadError);
    EXPECT_FALSE(controller.logged("Can't parse config"));
}

TEST_F(ConfigTest, SingleStringModulesRoundTripAsAnArray) {
    write("autoupdate.cfg", R"({"modules": "core", "version": "2.0"})");
    ASSERT_TRUE(engine.load_config());
    EXPECT_EQ(engine.config.modules, std::vector<std::string>{"core"});
    engine.save_config();
    EXPECT_EQ(read_text_file(at("autoupdate.cfg")),
              "{\n"
              " \"WARNING\": \"DO NOT EDIT this file. You may break your install!\",\n"
              " \"version\": \"2.0\",\n"
              " \"arch\": \"x86_64\",\n"
              " \"lang\": \"EN\",\n"
              " \"modules\": [\n"
              "  \"core\"\n"
              " ]\n"
              "}\n");
    EXPECT_FALSE(std::filesystem::exists(at("_autoupdate.cfg.new")));
}

TEST_F(ConfigTest, SerializedKeysFollowTheTableAndSkipEmptyValues) {
    qv::Updater::Config config;
    EXPECT_EQ(qv::Updater::serialize_config(config),
              "{\n \"WARNING\": \"DO NOT EDIT this file. You may break your install!\"\n}\n");

    config.update_url = "http://u.invalid/";
    config.exclusive_modules = {{"a", "b"}, {"c"}};
    config.launch = "bin/game.exe";
    config.modules = {"core", "hd"};
    config.lang = "DE";
    config.arch = "x86_64";
    config.timestamp = "17";
    config.version = "1.0";
    config.branch = "testing";
    const std::string text = qv::Updater::serialize_config(config);
    std::size_t last = 0;
    for (const char* key : {"\"WARNING\"", "\"branch\"", "\"version\"", "\"timestamp\"", "\"arch\"", "\"lang\"",
                            "\"modules\"", "\"launch\"", "\"exclusive_modules\"", "\"update_url\""}) {
        const std::size_t at_key = text.find(key);
        ASSERT_NE(at_key, std::string::npos) << key;
        EXPECT_GT(at_key, last) << key;
        last = at_key;
    }
    EXPECT_NE(text.find("\"exclusive_modules\": [\n  [\n   \"a\",\n   \"b\"\n  ],\n  [\n   \"c\"\n  ]\n ]"),
              std::string::npos)
        << text;

    // What is written reads back as the same configuration.
    write("autoupdate.cfg", text);
    ASSERT_TRUE(engine.load_config());
    EXPECT_EQ(engine.config.exclusive_modules, config.exclusive_modules);
    EXPECT_EQ(engine.config.modules, config.modules);
    EXPECT_EQ(engine.config.update_url, config.update_url);
    EXPECT_EQ(engine.config.launch, config.launch);
}

TEST_F(ConfigTest, SaveWritesTheLanguageFileOnlyOnce) {
    engine.set_lang_and_arch("PL", "x86_64");
    engine.save_config();
    EXPECT_EQ(read_text_file(at("Config/lang.cfg")), "PL");

    write("Config/lang.cfg", "DE\r\n");
    engine.config.lang = "FR";
    engine.save_config();
    EXPECT_EQ(read_text_file(at("Config/lang.cfg")), "DE\r\n");
    EXPECT_NE(read_text_file(at("autoupdate.cfg")).find("\"lang\": \"FR\""), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
    write("autoupdate.cfg", "old");
    // A directory in the way of the temporary file makes its creation fail.
    std::filesystem::create_directory(at("_autoupdate.cfg.new"));
    engine.config.version = "2.0";
    engine.config.lang = "EN";
    EXPECT_THROW(engine.save_config(), qv::FileOpenError);
    EXPECT_EQ(read_text_file(at("autoupdate.cfg")), "old");
    EXPECT_FALSE(std::filesystem::exists(at("Config/lang.cfg")));
    EXPECT_TRUE(controller.logged("ERROR: Can't save config: "));
}

TEST_F(ConfigTest, SetBaseDirReadsTheTokenFiles) {
    write("Config/retail.cfg", "retail_1 trailing words");
    write("krt_variant.txt", "beta-2\n");
    engine.set_base_dir(engine.install_dir);
    EXPECT_EQ(engine.source_tag, "retail_1");
    EXPECT_EQ(engine.variant, "beta-2");
    EXPECT_TRUE(controller.logged("INFO : basedir: " + dir.path().string() + "\r\n"));
    EXPECT_TRUE(controller.logged("INFO : sourcetag: retail_1\r\n"));
    EXPECT_TRUE(controller.logged("INFO : krt_variant.txt: beta-2\r\n"));

    // The tag file wins over retail.cfg; fields are cleared before reading.
    write("Config/autoupdate.tag", "steam");
    std::filesystem::remove(at("krt_variant.txt"));
    engine.set_base_dir(engine.install_dir);
    EXPECT_EQ(engine.source_tag, "steam");
    EXPECT_EQ(engine.variant, "");
}

TEST(ReadTokenTest, TakesTheLeadingToken) {
    krt_test::TempDir dir;
    struct Case {
        std::string content;
        std::string token;
    };
    const Case cases[] = {
        {"DE\r\n", "DE"},
        {"a_b-9 second", "a_b-9"},
        {" leading blank", ""},
        {"", ""},
        {"ab\xc3\xa9z", "ab"},
        {std::string(300, 'x'), std::string(256, 'x')},
    };
    for (const Case& c : cases) {
        write_text_file(dir.path() / "token", c.content);
        std::string token = "unchanged";
        EXPECT_TRUE(qv::Updater::read_token(dir / "token", token)) << c.content;
        EXPECT_EQ(token, c.token) << c.content;
    }
    std::filesystem::create_directory(dir.path() / "directory");
    std::string token = "unchanged";
    EXPECT_FALSE(qv::Updater::read_token(dir / "missing", token));
    EXPECT_FALSE(qv::Updater::read_token(dir / "directory", token));
    EXPECT_EQ(token, "unchanged");
}

} // namespace
