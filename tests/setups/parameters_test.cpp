#include "engine/setup_command.hpp"
#include "setups/setup_fixture.hpp"

#include <optional>

namespace {

using krt_test::SetupTest;
using qv::Updater::SetupCommand;

struct ParameterCase {
    std::string text;
    std::vector<std::string> arguments;
    std::optional<std::int32_t> restart;
    std::optional<std::int32_t> ignore;
    // Log lines the parse must write, in order; none when empty.
    std::vector<std::string> errors;
};

TEST_F(SetupTest, ParameterTextGivesArgumentsAndCodes) {
    const std::vector<ParameterCase> cases = {
        {"/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair",
         {"/quiet", "/norestart"},
         3010,
         5100,
         {}},
        {"/silent ?restart=1 ?ignore=-14", {"/silent"}, 1, -14, {}},
        // Runs of spaces, leading and trailing ones, give no empty words.
        {"   /a    /b  ", {"/a", "/b"}, std::nullopt, std::nullopt, {}},
        {"", {}, std::nullopt, std::nullopt, {}},
        // Automatic base, and characters after the number are ignored.
        {"?restart=0x1F ?ignore=017", {}, 31, 15, {}},
        {"?restart=0X0bc2 ?ignore=+12abc", {}, 3010, 12, {}},
        {"?restart=08", {}, 0, std::nullopt, {}},
        // A lone "?" is an argument; other option words are never passed on,
        // and names match exactly.
        {"? ?x ?restart ?on_repair ?RESTART=1 ?restarts=2 ?=3 /x",
         {"?", "/x"},
         std::nullopt,
         std::nullopt,
         {}},
        // The word splits at its first "=" only.
        {"?ignore==5",
         {},
         std::nullopt,
         std::nullopt,
         {"ERROR: failed to parse int for ignore from =5\r\n"}},
        {"?restart=abc /x ?ignore=2 ?restart=",
         {"/x"},
         std::nullopt,
         2,
         {"ERROR: failed to parse int for restart from abc\r\n",
          "ERROR: failed to parse int for restart from \r\n"}},
        // An unreadable later option leaves the earlier value in force.
        {"?restart=5 ?restart=zz",
         {},
         5,
         std::nullopt,
         {"ERROR: failed to parse int for restart from zz\r\n"}},
        {"?restart=5 ?restart=6", {}, 6, std::nullopt, {}},
        // Windows exit codes above the signed range keep their bit pattern;
        // beyond 32 bits nothing is an exit code.
        {"?ignore=0xC0000005 ?restart=4294967296",
         {},
         std::nullopt,
         static_cast<std::int32_t>(0xC0000005u),
         {"ERROR: failed to parse int for restart from 4294967296\r\n"}},
        {"?ignore=-2147483649",
         {},
         std::nullopt,
         std::nullopt,
         {"ERROR: failed to parse int for ignore from -2147483649\r\n"}},
    };
    for (const ParameterCase& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        controller.lines.clear();
        SetupCommand command;
        command.arguments.push_back(dir / "distr/setup.exe");
        engine.parse_setup_parameters(command, c.text);

        qv::ArgumentList expected{dir / "distr/setup.exe"};
        for (const std::string& argument : c.arguments)
            expected.push_back(qv::from_utf8(argument));
        EXPECT_EQ(command.arguments, expected);
        EXPECT_EQ(command.success_code, 0);
        EXPECT_EQ(command.restart_code, c.restart);
        EXPECT_EQ(command.ignore_code, c.ignore);
        EXPECT_EQ(controller.lines, c.errors);
    }
}

// Reads the table setup as "filename|parameters|hash", hash "NULL" when none.
std::vector<std::string> setup_rows(qv::SQLite3& db) {
    std::vector<std::string> rows;
    qv::Statement query(
        db, "SELECT filename, parameters, IFNULL(filehash, 'NULL') FROM setup ORDER BY rowid");
    while (query.step()) {
        std::string filename, parameters, hash;
        query.read(filename);
        query.read(parameters);
        query.read(hash);
        rows.push_back(filename + "|" + parameters + "|" + hash);
    }
    return rows;
}

TEST_F(SetupTest, SeedingKeepsBuiltInEntriesCurrentAndLeavesOtherRows) {
    engine.restart_required = true;
    engine.run_setups(false);

    EXPECT_FALSE(engine.restart_required);
    EXPECT_EQ(controller.stages.back(), "Installing runtimes...");
    EXPECT_TRUE(controller.logged("STATUS: Installing runtimes...\r\n"));
    EXPECT_EQ(
        setup_rows(engine.db),
        (std::vector<std::string>{
            "distr/vcredist_x64.exe|/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair|NULL",
            "distr/vcredist_x86.exe|/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair|NULL",
            "distr/DirectX/DXSETUP.exe|/silent ?restart=1 ?ignore=-14|NULL"}));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'to_setup'"), 0);

    // An older parameter text is replaced without forgetting the last run, so
    // the new text alone does not cause a run; rows of other origin stay.
    engine.db.exec("UPDATE setup SET parameters = '/q ?on_repair', filehash = 'h1' "
                   "WHERE filename = 'distr/vcredist_x86.exe'");
    engine.db.exec("INSERT INTO setup VALUES('tools/own.exe', '/own', 'h2')");
    engine.run_setups(false);

    EXPECT_EQ(
        setup_rows(engine.db),
        (std::vector<std::string>{
            "distr/vcredist_x64.exe|/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair|NULL",
            "distr/vcredist_x86.exe|/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair|h1",
            "distr/DirectX/DXSETUP.exe|/silent ?restart=1 ?ignore=-14|NULL",
            "tools/own.exe|/own|h2"}));
}

} // namespace
