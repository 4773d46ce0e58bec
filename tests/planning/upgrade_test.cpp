/*
 * Checks upgrade_database, which turns an old database plus an optional zipped file cache into the
 * current installed table and configuration. The fixture constructor lays the old version's files
 * on disk, writes its database to old_db and selects only core. Each test writes filecache.json
 * into old_cache and calls upgrade, which expects both engine databases closed afterwards and
 * reopens the new one for the checks. A cached time survives only when the cache entry still
 * matches the file on disk; a missing or malformed cache leaves every time unknown.
 */
#include "planning/plan_fixture.hpp"

namespace {

using krt_test::ListedFile;
using krt_test::VersionDbBuilder;

class UpgradeTest : public krt_test::PlanTest {
protected:
    UpgradeTest() {
        VersionDbBuilder old("1.5", "2023-12-24");
        old.part("core", "common",
                 {{"bin/KRT_updater", "new-style updater"},
                  {"bin/KRT_updater.exe", "old updater"},
                  {"bin/KRT_update_apply", "apply"},
                  {"bin/KRT_update_apply.exe", "apply exe"},
                  {"data/a", "matches"},
                  {"data/b", "moved time"},
                  {"data/c", "other size"},
                  {"data/d", "not cached"}})
            .part("unused", "common", {{"unused.txt", "x"}})
            .exclusive({"core", "unused"});
        // Only the non-.exe updater and apply programs and the data files are written, so the
        // apply program can be shown to be deleted.
        for (const char* name :
             {"bin/KRT_updater", "bin/KRT_update_apply", "data/a", "data/b", "data/c", "data/d"})
            write(name, old.content("core", "common", name));
        old.write(old_db);
        // Only core is selected, so unused.txt must not appear in the installed table.
        engine.config.modules = {"core"};
    }

    void write_cache(const std::string& list) {
        krt_test::write_zip(old_cache, {{"filecache.json", list}});
    }

    // data/a matches in content and time; data/b is one time unit off; data/c lists a
    // one-byte-longer content, so size and hash differ; data/d has time 0 and is written without a
    // time element.
    std::vector<ListedFile> cache_entries() {
        return {{"data/a", "matches", static_cast<std::int64_t>(file_time("data/a"))},
                {"data/b", "moved time", static_cast<std::int64_t>(file_time("data/b")) + 1},
                {"data/c", "other size!", static_cast<std::int64_t>(file_time("data/c"))},
                {"data/d", "not cached", 0}};
    }

    void upgrade() {
        engine.upgrade_database(krt_test::native(old_db), krt_test::native(old_cache));
        EXPECT_FALSE(engine.db.is_open());
        EXPECT_FALSE(engine.version_db.is_open());
        engine.open_database();
    }

    std::filesystem::path old_db = zdb_dir.path() / "autoupdate.db";
    std::filesystem::path old_cache = zdb_dir.path() / "autoupdate.cache";
};

TEST_F(UpgradeTest, TakesTheSelectedModulesAndTheTimesTheCacheStillVouchesFor) {
    write_cache(krt_test::file_list_json(cache_entries()));
    upgrade();

    const auto rows = installed_rows();
    EXPECT_EQ((names_in("installed")),
              (std::vector<std::string>{"data/a", "data/b", "data/c", "data/d"}));
    EXPECT_EQ(rows.at("data/a").filetime, file_time("data/a"));
    // Any mismatch, or a missing time, drops the recorded time so the file will be hashed later.
    EXPECT_FALSE(rows.at("data/b").filetime.has_value());
    EXPECT_FALSE(rows.at("data/c").filetime.has_value());
    EXPECT_FALSE(rows.at("data/d").filetime.has_value());
    EXPECT_EQ(rows.at("data/a").module, "core");

    // Only the apply program is deleted; the running updater stays.
#ifdef _WIN32
    EXPECT_FALSE(exists("bin/KRT_update_apply.exe"));
#else
    EXPECT_FALSE(exists("bin/KRT_update_apply"));
#endif
    EXPECT_TRUE(exists("bin/KRT_updater"));

    EXPECT_EQ(engine.config.version, "1.5");
    EXPECT_EQ(engine.config.timestamp, "2023-12-24");
    // The single exclusive group declared in the old metadata is carried into the configuration.
    EXPECT_EQ(engine.config.exclusive_modules.size(), 1u);
    EXPECT_NE(read("autoupdate.cfg").find("\"1.5\""), std::string::npos);
    EXPECT_TRUE(controller.logged("INFO : Upgrading database...\r\n"));
    EXPECT_TRUE(controller.logged("INFO : Successfully upgraded.\r\n"));
    EXPECT_TRUE(controller.errors.empty());
}

TEST_F(UpgradeTest, AMissingOrBrokenCacheLeavesTimesUnknown) {
    struct Case {
        const char* cache;
        const char* error;
    };
    // Three rounds: no cache file, an object where a list is expected, and a truncated list; only
    // the object case pins the error text.
    const Case cases[] = {
        {nullptr, nullptr},
        {"{\"data/a\": 1}", "invalid format"},
        {"[[\"data/a\", \"h\", 7", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache ? c.cache : "no cache");
        // Each round starts without the previous round's cache and autoupdate.dat, so its results
        // come from its own input alone.
        std::filesystem::remove(old_cache);
        std::filesystem::remove(at("autoupdate.dat"));
        controller.errors.clear();
        if (c.cache)
            write_cache(c.cache);

        upgrade();

        for (const auto& [name, row] : installed_rows())
            EXPECT_FALSE(row.filetime.has_value()) << name;
        EXPECT_EQ(installed_rows().size(), 4u);
        // A broken cache reports one error but does not stop the upgrade.
        EXPECT_EQ(controller.errors.size(), c.cache ? 1u : 0u);
        if (c.error && !controller.errors.empty()) {
            EXPECT_EQ(controller.errors.front(), c.error);
        }
        EXPECT_TRUE(controller.logged("INFO : Successfully upgraded.\r\n"));
        // upgrade reopened the database; it is closed so the next round can upgrade again.
        engine.db.close();
    }
}

} // namespace
