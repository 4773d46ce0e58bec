/*
 * Tests the POSIX system-information helpers: the OS description and version, the locale name
 * taken from environment variables, the system time as a FILETIME, the elapsed-time counters and
 * the identity of this process. os_description must read "Linux a.b.c; …; locale". The kernel
 * version is packed as major, minor, 0 and patch. LocaleEnvironment saves LC_ALL, LC_MESSAGES and
 * LANG when a test starts and restores or unsets them at its end, so cases may set them freely.
 */
#include "platform/process.hpp"
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(OsDescription, HasTheShapeOfTheWindowsText) {
    const std::string description = qv::os_description();
    std::smatch match;
    // The fourth field is any text without ';' or a blank; the fifth is a locale name or "?".
    ASSERT_TRUE(std::regex_match(description, match,
                                 std::regex(R"(Linux (\d+)\.(\d+)\.(\d+); ([^; ]+); ([A-Za-z0-9-]+|\?))")))
        << description;
    const qv::PackedVersion version = qv::os_version_number();
    // The kernel major sits in the top 16 bits and the minor below it. The third group is 0 and
    // the patch is in the lowest group, compared masked to 16 bits.
    EXPECT_EQ(std::stoull(match[1]), version >> 48);
    EXPECT_EQ(std::stoull(match[2]), (version >> 32) & 0xffff);
    EXPECT_EQ((version >> 16) & 0xffff, 0u);
    EXPECT_EQ(std::stoull(match[3]) & 0xffff, version & 0xffff);
    EXPECT_EQ(match[5], qv::locale_name());
    EXPECT_GT(version, 0u);
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
protected:
    // The order is the lookup priority, and each index matches a parameter of set.
    static constexpr const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    LocaleEnvironment() {
        for (const char* name : names) {
            // Only variables that exist are saved; any other is unset again by the destructor.
            const char* value = std::getenv(name);
            if (value != nullptr)
                saved_[name] = value;
        }
    }
    ~LocaleEnvironment() override {
        for (const char* name : names) {
            const auto found = saved_.find(name);
            if (found == saved_.end())
                ::unsetenv(name);
            else
                ::setenv(name, found->second.c_str(), 1);
        }
    }

    void set(const char* all, const char* messages, const char* lang) {
        const char* values[] = {all, messages, lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i] == nullptr)
                ::unsetenv(names[i]);
            else
                ::setenv(names[i], values[i], 1);
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

struct LocaleCase {
    const char* all;
    const char* messages;
    const char* lang;
    const char* name;
};

TEST_F(LocaleEnvironment, NameComesFromTheFirstVariableSet) {
    // The first non-empty variable wins, and language_TERRITORY becomes language-TERRITORY,
    // dropping the part after '.' or '@'. A lone language stays as it is. C, POSIX, empty, unset
    // and text with control characters give "?", and a winning POSIX is not passed over for LANG.
    const LocaleCase cases[] = {
        {"de_DE.UTF-8", "fr_FR", "en_US", "de-DE"},
        {nullptr, "fr_FR@euro", "en_US", "fr-FR"},
        {"", "", "pt_BR.ISO-8859-1", "pt-BR"},
        {nullptr, nullptr, "en_US.UTF-8", "en-US"},
        {nullptr, nullptr, "ja", "ja"},
        {nullptr, nullptr, "C.UTF-8", "?"},
        {"POSIX", nullptr, "en_US", "?"},
        {nullptr, nullptr, "", "?"},
        {nullptr, nullptr, nullptr, "?"},
        {nullptr, nullptr, "en_US\r\nX-Injected: 1", "?"},
    };
    for (const LocaleCase& c : cases) {
        set(c.all, c.messages, c.lang);
        EXPECT_EQ(qv::locale_name(), c.name) << (c.lang ? c.lang : "(unset)");
    }
    set(nullptr, nullptr, "en_US.UTF-8");
    // The locale name is the last "; " field of os_description.
    EXPECT_EQ(qv::os_description().substr(qv::os_description().rfind("; ")), "; en-US");
}

TEST(SystemTime, IsTheCurrentTimeAsFiletime) {
    using namespace std::chrono;
    constexpr std::int64_t unix_epoch_as_filetime = 116444736000000000;
    const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    // Nanoseconds divided by 100 give FILETIME units, which are then shifted by the epoch offset.
    // The allowed gap of 10,000,000 units is one second.
    const std::int64_t expected = since_epoch.count() / 100 + unix_epoch_as_filetime;
    const auto actual = static_cast<std::int64_t>(qv::system_time_filetime());
    EXPECT_LT(std::llabs(actual - expected), 10000000) << "more than a second apart";
}

TEST(ElapsedSeconds, CountsFromTheFirstCall) {
    const double first = qv::elapsed_seconds();
    const std::uint64_t counter = qv::performance_counter();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const double second = qv::elapsed_seconds();
    EXPECT_GE(second - first, 0.055);
    EXPECT_LT(second - first, 5.0);
    // 55,000,000 ns is 55 ms of the 60 ms sleep.
    EXPECT_GE(qv::performance_counter() - counter, 55000000u); // nanoseconds
}

TEST(Identity, NamesThisProcess) {
    const qv::NativeString exe = qv::module_file_name();
    ASSERT_FALSE(exe.empty());
    // An absolute path whose last part is the test program's name.
    EXPECT_EQ(exe.front(), '/');
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_process");
    EXPECT_EQ(qv::current_process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_STREQ(qv::arch_name(), "x86_64");

    const std::vector<qv::NativeString> arguments = qv::command_line_arguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments[0].find("test_process"), std::string::npos);
    // Splitting command_line_text must give the same list as command_line_arguments.
    EXPECT_EQ(qv::split_command_line(qv::command_line_text()), arguments);
}

} // namespace
