/*
 * Tests engine.run_setups on POSIX. Each installer is a shell script from SetupTest that appends
 * its name and plain arguments to runs.txt and exits with a chosen code. The tests check several
 * things: which setup rows run and in what order, and how ?restart and ?ignore map exit codes to
 * success, failure and restart. A run stores the installer's hash in setup.filehash, so an
 * unchanged installer is not run again. Repair reruns rows whose text ends in ?on_repair. An
 * installer whose content differs from its installed or recorded hash is not started. take_runs
 * empties runs.txt, so each check sees only the runs since the previous one.
 */
#include "setups/setup_fixture.hpp"

#include <algorithm>

namespace {

using krt_test::dxsetup;
using krt_test::SetupTest;
using krt_test::vcredist_x64;
using krt_test::vcredist_x86;

// Option words starting with "?" never reach the installer, so only the plain arguments appear in
// runs.txt.
const std::string x64_run = vcredist_x64 + " /quiet /norestart";
const std::string x86_run = vcredist_x86 + " /quiet /norestart";
const std::string dx_run = dxsetup + " /silent";

TEST_F(SetupTest, FirstUpdateRunsEveryInstalledInstallerOnceInNameOrder) {
    const std::string x64_hash = place_installer(vcredist_x64, 0);
    const std::string x86_hash = place_installer(vcredist_x86, 0);
    const std::string dx_hash = place_installer(dxsetup, 0);
    // A file of the product that no setup row names is never run.
    place_installer("distr/other.exe", 0);

    // The first run has no recorded hashes, so every row whose installer is installed and on disk
    // runs.
    engine.run_setups(false);

    // Runs follow name order: "distr/DirectX/..." sorts before "distr/vcredist..." because
    // uppercase D comes before lowercase v.
    EXPECT_EQ(take_runs(), (std::vector<std::string>{dx_run, x64_run, x86_run}));
    // The recorded hash equals the SHA-256 of the script content place_installer wrote.
    EXPECT_EQ(recorded_hash(vcredist_x64), x64_hash);
    EXPECT_EQ(recorded_hash(vcredist_x86), x86_hash);
    EXPECT_EQ(recorded_hash(dxsetup), dx_hash);
    EXPECT_FALSE(engine.restart_required);
    EXPECT_FALSE(controller.logged("OS restart is required."));
    EXPECT_TRUE(
        controller.logged("DEBUG: Running setup \"distr/vcredist_x64.exe\" /quiet /norestart "
                          "?restart=3010 ?ignore=5100 ?on_repair\r\n"));
    EXPECT_TRUE(
        controller.logged("DEBUG: Running setup \"distr/DirectX/DXSETUP.exe\" /silent ?restart=1 "
                          "?ignore=-14\r\n"));
    EXPECT_TRUE(controller.logged("INFO : distr/DirectX/DXSETUP.exe succeeded with code 0\r\n"));
    // The temporary table to_setup must be gone after run_setups returns.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'to_setup'"), 0);

    // The next update finds nothing new to run.
    engine.run_setups(false);
    // Every recorded hash now matches its installed file, so nothing runs.
    EXPECT_TRUE(take_runs().empty());
}

// One installer run: the path, the code the script exits with, the low 8 bits POSIX reports, and
// the expected success and restart.
struct ExitCase {
    std::string name;
    int exit_code;
    // What the system reports of the code: POSIX keeps its low 8 bits.
    int seen_code;
    bool succeeded;
    bool restart;
};

TEST_F(SetupTest, ExitCodesFollowTheInstallersOptions) {
    // Options match by low 8 bits, so 3010 is seen as 194 and still meets ?restart=3010 (3010 =
    // 11*256 + 194). Likewise ?ignore=5100 matches 236, and DXSETUP's ?ignore=-14 matches 242.
    const std::vector<ExitCase> cases = {
        {vcredist_x64, 0, 0, true, false},
        {vcredist_x64, 3010, 194, true, true},
        {vcredist_x64, 5100, 236, true, false},
        {vcredist_x64, 7, 7, false, false},
        // The restart code of DXSETUP is not one of vcredist.
        {vcredist_x86, 1, 1, false, false},
        {dxsetup, 242, 242, true, false}, // -14
        {dxsetup, 1, 1, true, true},
        {dxsetup, 7, 7, false, false},
    };
    // The round number becomes the script's tag, so each re-placed installer differs from the last
    // recorded content and runs again.
    int round = 0;
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name + " exiting with " + std::to_string(c.exit_code));
        controller.lines.clear();
        const std::string hash = place_installer(c.name, c.exit_code, std::to_string(++round));

        engine.run_setups(false);

        // Only the installer just re-placed has a changed hash, so exactly one run happens.
        EXPECT_EQ(take_runs().size(), 1u);
        EXPECT_EQ(engine.restart_required, c.restart);
        const std::string code = " with code " + std::to_string(c.seen_code) + "\r\n";
        EXPECT_TRUE(controller.logged(c.succeeded ? "INFO : " + c.name + " succeeded" + code
                                                  : "ERROR: " + c.name + " failed" + code));
        // The restart line appears exactly when the code met ?restart and not ?ignore.
        EXPECT_EQ(controller.logged("INFO : OS restart is required.\r\n"), c.restart);
        // Failed runs are recorded too: the next update does not retry them.
        EXPECT_EQ(recorded_hash(c.name), hash);
        engine.run_setups(false);
        EXPECT_TRUE(take_runs().empty());
        // Each run_setups call clears restart_required before it starts, so a run that starts
        // nothing leaves it false.
        EXPECT_FALSE(engine.restart_required);
    }
}

TEST_F(SetupTest, RestartIsReportedOnceAfterAllRuns) {
    place_installer(dxsetup, 0);
    place_installer(vcredist_x64, 3010);
    place_installer(vcredist_x86, 0);

    engine.run_setups(false);

    EXPECT_TRUE(engine.restart_required);
    const std::size_t restart = log_index("INFO : OS restart is required.\r\n");
    // The restart line must be present before its position is compared with the others.
    ASSERT_LT(restart, controller.lines.size());
    // 194 is vcredist_x64's exit code 3010 in its low 8 bits; the restart line comes after it and
    // after the later x86 run.
    EXPECT_LT(log_index("succeeded with code 194"), restart);
    EXPECT_LT(log_index("distr/vcredist_x86.exe succeeded with code 0"), restart);
    EXPECT_EQ(std::count_if(controller.lines.begin(), controller.lines.end(),
                            [](const std::string& line) {
                                return line.find("OS restart") != std::string::npos;
                            }),
              1);
}

TEST_F(SetupTest, ChangedInstallersRunAgainAndRepairRerunsTheMarkedOnes) {
    place_installer(vcredist_x64, 0);
    place_installer(vcredist_x86, 0);
    place_installer(dxsetup, 0);
    engine.run_setups(false);
    // Clears runs.txt so the following checks see only the new runs.
    take_runs();

    // A new tag gives new content and hash, so only vcredist_x64 runs on the plain update.
    const std::string new_x64 = place_installer(vcredist_x64, 0, "new build");
    engine.run_setups(false);
    EXPECT_EQ(take_runs(), (std::vector<std::string>{x64_run}));
    EXPECT_EQ(recorded_hash(vcredist_x64), new_x64);

    // Only texts ending in " ?on_repair" run again on repair.
    engine.run_setups(true);
    // Repair reruns the two vcredist rows, whose texts end in " ?on_repair", even though their
    // hashes are unchanged; DXSETUP's text has no marker.
    EXPECT_EQ(take_runs(), (std::vector<std::string>{x64_run, x86_run}));
    EXPECT_EQ(recorded_hash(vcredist_x64), new_x64);

    place_installer(dxsetup, 0, "new build");
    engine.run_setups(true);
    // DXSETUP runs because its content changed, and the marked rows run for repair; all three run
    // once, in name order.
    EXPECT_EQ(take_runs(), (std::vector<std::string>{dx_run, x64_run, x86_run}));

    // The marker matches in any letter case, but only at the end of the text.
    engine.db.exec("INSERT INTO setup VALUES('tools/upper.sh', '/u ?ON_REPAIR', NULL)");
    engine.db.exec("INSERT INTO setup VALUES('tools/middle.sh', '/m ?on_repair /x', NULL)");
    // Both new rows run on the plain update, and the middle "?on_repair" is dropped from the
    // arguments like any option word.
    place_installer("tools/upper.sh", 0);
    place_installer("tools/middle.sh", 0);
    engine.run_setups(false);
    EXPECT_EQ(take_runs(),
              (std::vector<std::string>{"tools/middle.sh /m /x", "tools/upper.sh /u"}));
    engine.run_setups(true);
    // "?ON_REPAIR" at the end counts as the marker, while the one in the middle of the text does
    // not.
    EXPECT_EQ(take_runs(), (std::vector<std::string>{x64_run, x86_run, "tools/upper.sh /u"}));
}

TEST_F(SetupTest, OwnRowsRunWithTheirOwnCodes) {
    // IF NOT EXISTS keeps the table the fixture already opened and seeded.
    engine.db.exec("CREATE TABLE IF NOT EXISTS setup("
                   "filename TEXT PRIMARY KEY, parameters TEXT, filehash CHAR(96))");
    engine.db.exec("INSERT INTO setup VALUES('tools/helper.sh', '--mode=a   b ?restart=0x10 "
                   "?ignore=010', NULL)");
    // ?restart=0x10 is read as hex 16, so exit code 16 asks for a restart.
    place_installer("tools/helper.sh", 16);

    engine.run_setups(false);

    // Runs of spaces collapse, so the script receives "--mode=a" and "b" as two arguments.
    EXPECT_EQ(take_runs(), (std::vector<std::string>{"tools/helper.sh --mode=a b"}));
    EXPECT_TRUE(engine.restart_required);
    EXPECT_TRUE(controller.logged("INFO : tools/helper.sh succeeded with code 16\r\n"));

    // ?ignore=010 is read as octal 8, so exit code 8 succeeds without a restart.
    place_installer("tools/helper.sh", 8, "octal");
    engine.run_setups(false);
    EXPECT_FALSE(engine.restart_required);
    EXPECT_TRUE(controller.logged("INFO : tools/helper.sh succeeded with code 8\r\n"));
    EXPECT_EQ(take_runs().size(), 1u);

    // A code named by both options counts as ignored: no restart.
    engine.db.exec(
        "UPDATE setup SET parameters = '?restart=5 ?ignore=5' WHERE filename = 'tools/helper.sh'");
    // With both options naming 5, the ignore wins: success and no restart.
    place_installer("tools/helper.sh", 5, "both");
    engine.run_setups(false);
    EXPECT_EQ(take_runs().size(), 1u);
    EXPECT_FALSE(engine.restart_required);
    EXPECT_TRUE(controller.logged("INFO : tools/helper.sh succeeded with code 5\r\n"));
}

TEST_F(SetupTest, InstallersThatDoNotRunAreNotRecorded) {
    // Installed but gone from disk: passed over without a word.
    record_installed(vcredist_x64, installer_script(vcredist_x64, 0));
    // On disk but not a program: the start fails, as after a declined
    // elevation prompt.
    const std::string x86_content = installer_script(vcredist_x86, 0);
    // Written without execute permission, so starting it fails.
    write(vcredist_x86, x86_content);
    record_installed(vcredist_x86, x86_content);
    const std::string dx_hash = place_installer(dxsetup, 0);

    engine.run_setups(false);

    EXPECT_EQ(take_runs(), (std::vector<std::string>{dx_run}));
    EXPECT_EQ(recorded_hash(dxsetup), dx_hash);
    // Neither installer that failed to start gets a hash, so a later update tries them again.
    EXPECT_EQ(recorded_hash(vcredist_x64), std::nullopt);
    EXPECT_EQ(recorded_hash(vcredist_x86), std::nullopt);
    EXPECT_FALSE(controller.logged(vcredist_x64));
    // A start failure logs "Fail to run setup" with the path and a system error code, not the
    // "failed with code" line of a finished run.
    EXPECT_TRUE(controller.logged("ERROR: Fail to run setup distr/vcredist_x86.exe: RunAs: " +
                                  at(vcredist_x86).string() + ": ("));
    EXPECT_FALSE(controller.logged("distr/vcredist_x86.exe failed"));

    // The next update asks again.
    make_executable(vcredist_x86);
    engine.run_setups(false);
    EXPECT_EQ(take_runs(), (std::vector<std::string>{x86_run}));
    // Once executable it runs and records the hash of its installed content.
    EXPECT_EQ(recorded_hash(vcredist_x86), installed_hash(vcredist_x86));
}

TEST_F(SetupTest, AnInstallerUnlikeItsRecordedHashIsNotStarted) {
    const std::string genuine = place_installer(vcredist_x64, 0);
    // Same size and time as the recorded file, so verification would trust it.
    const auto time = std::filesystem::last_write_time(at(vcredist_x64));
    // The exit code 9 script has the same length as the exit code 0 one, and the old write time is
    // restored, so size and time alone would pass it.
    write(vcredist_x64, installer_script(vcredist_x64, 9));
    std::filesystem::last_write_time(at(vcredist_x64), time);

    engine.run_setups(false);

    EXPECT_TRUE(take_runs().empty());
    EXPECT_TRUE(
        controller.logged("ERROR: Setup distr/vcredist_x64.exe does not match its recorded hash, "
                          "not running it\r\n"));
    // The refused installer never ran, so nothing is recorded for it.
    EXPECT_EQ(recorded_hash(vcredist_x64), std::nullopt);

    // Repair reruns a marked setup from its recorded hash even when its
    // installer is no longer installed; only that same content is started.
    place_installer(vcredist_x64, 0);
    engine.run_setups(false);
    ASSERT_EQ(take_runs().size(), 1u);
    engine.db.exec("DELETE FROM installed WHERE filename = 'distr/vcredist_x64.exe'");
    // With the installed row deleted, repair still reruns the marked setup by its recorded hash.
    engine.run_setups(true);
    EXPECT_EQ(take_runs(), (std::vector<std::string>{x64_run}));
    write(vcredist_x64, installer_script(vcredist_x64, 0, "planted"));
    controller.lines.clear();
    engine.run_setups(true);
    EXPECT_TRUE(take_runs().empty());
    EXPECT_TRUE(controller.logged("does not match its recorded hash"));
    // The refused planted file leaves the genuine recorded hash in place.
    EXPECT_EQ(recorded_hash(vcredist_x64), genuine);
}

} // namespace
