/*
 * Tests setup runs through full updates and a repair driven by engine.update_installation. Each
 * VersionDbBuilder version's core module ships the three installers as scripts from SetupTest.
 * Installing the module alone runs nothing. The first update runs all three installers, and later
 * updates run only installers whose content changed. Repair reruns the rows marked ?on_repair.
 * Between steps the engine's database is closed, and it is opened only for direct checks.
 */
#include "setups/setup_fixture.hpp"

namespace {

using krt_test::dxsetup;
using krt_test::SetupTest;
using krt_test::vcredist_x64;
using krt_test::vcredist_x86;
using krt_test::VersionDbBuilder;

// Updates and repairs as the apply process runs them, with versions whose
// module ships the installers as ordinary files.
class SetupFlowTest : public SetupTest {
protected:
    // Changing x64_tag or dx_tag changes that installer's content and hash. vcredist_x64 exits
    // 3010, which asks for a restart, and DXSETUP exits 242, which ?ignore=-14 accepts.
    VersionDbBuilder version(const std::string& number, const std::string& x64_tag,
                             const std::string& dx_tag) {
        VersionDbBuilder v(number, "2024-01-0" + number);
        v.part("core", "common",
               {{"bin/game", "game " + number},
                {vcredist_x64, installer_script(vcredist_x64, 3010, x64_tag)},
                {vcredist_x86, installer_script(vcredist_x86, 0)},
                {dxsetup, installer_script(dxsetup, 242, dx_tag)}});
        return v;
    }

    // Lays the changed files into the download folder as a finished download
    // leaves them; the installers must be executable there to stay so.
    void stage(const VersionDbBuilder& v, const std::vector<std::string>& names) {
        stage_part(v, "core", "common", names);
        // Only files under distr/ are made executable in the download folder, matching the rows
        // that run_setups starts.
        for (const std::string& name : names)
            if (name.starts_with("distr/"))
                make_executable("_downloads/" + name);
    }

    // Opens the version, stages only the changed files, runs a plain update and finishes the
    // command.
    void update_to(const VersionDbBuilder& v, const std::vector<std::string>& changed) {
        open(v);
        stage(v, changed);
        engine.update_installation("", false);
        finish_command();
    }
};

TEST_F(SetupFlowTest, UpdatesRunNewAndChangedInstallersAndRepairRerunsMarkedOnes) {
    const std::vector<std::string> all = {"bin/game", vcredist_x64, vcredist_x86, dxsetup};
    const VersionDbBuilder v1 = version("1", "a", "a");
    open(v1);
    stage(v1, all);
    engine.install_module("core");
    finish_command();
    // Installing a module alone runs nothing.
    EXPECT_TRUE(take_runs().empty());

    // None of the installers has a recorded hash yet, so all three run, though only bin/game
    // changed.
    update_to(version("2", "a", "a"), {"bin/game"});
    EXPECT_EQ(take_runs(),
              (std::vector<std::string>{dxsetup + " /silent", vcredist_x64 + " /quiet /norestart",
                                        vcredist_x86 + " /quiet /norestart"}));
    EXPECT_TRUE(engine.restart_required);
    // The database is opened only to compare the setup and installed tables, and closed before the
    // next update.
    engine.open_database();
    for (const std::string& name : {vcredist_x64, vcredist_x86, dxsetup})
        EXPECT_EQ(recorded_hash(name), installed_hash(name)) << name;
    engine.db.close();

    update_to(version("3", "a", "a"), {"bin/game"});
    EXPECT_TRUE(take_runs().empty());
    EXPECT_FALSE(engine.restart_required);

    // Only vcredist_x64's content changed, so only it runs, and its 3010 asks for a restart again.
    update_to(version("4", "b", "a"), {"bin/game", vcredist_x64});
    EXPECT_EQ(take_runs(), (std::vector<std::string>{vcredist_x64 + " /quiet /norestart"}));
    EXPECT_TRUE(engine.restart_required);

    const VersionDbBuilder v4 = version("4", "b", "a");
    open(v4);
    // Repair on the same version stages nothing, and reruns the two vcredist rows marked
    // ?on_repair but not DXSETUP.
    engine.update_installation("", true);
    EXPECT_EQ(take_runs(), (std::vector<std::string>{vcredist_x64 + " /quiet /norestart",
                                                     vcredist_x86 + " /quiet /norestart"}));
    EXPECT_TRUE(controller.logged("INFO : distr/vcredist_x64.exe succeeded with code 194\r\n"));
}

} // namespace
