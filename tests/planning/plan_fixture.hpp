#pragma once

// An engine over a scratch installation with a version file database of the
// test's making, and helpers that lay out files the way a finished download
// leaves them: lying in "_downloads" and recorded in the table downloaded.

#include "download/download_tables.hpp"
#include "engine/engine_fixture.hpp"
#include "planning/version_db_builder.hpp"

#include <chrono>
#include <map>
#include <optional>

namespace krt_test {

struct InstalledRow {
    std::string hash;
    std::optional<std::uint64_t> filetime;
    std::string module;
};

class PlanTest : public EngineTest {
protected:
    PlanTest() {
        engine.config.arch = "x86_64";
        engine.config.lang = "EN";
    }

    // Opens the install database and the version database, as a command
    // does; the archive is written next to the installation, not inside.
    void open(const VersionDbBuilder& version) {
        const auto path = zdb_dir.path() / ("version" + std::to_string(++zdb_count) + ".zdb");
        version.write(path);
        engine.close_version_db();
        engine.open_version_db(native(path));
        if (!engine.db.is_open())
            engine.open_database();
    }

    // The end of a command; what the engine keeps for one process is
    // forgotten too, so the next open starts like a new process.
    void finish_command() {
        engine.cleanup_database();
        engine.close_version_db();
        engine.installed_dirs.clear();
        engine.download_dirs.clear();
        engine.backup_dir.clear();
    }

    void stage_downloads(const std::vector<ListedFile>& files) {
        engine.open_download_folder();
        qv::Statement insert(engine.db, qv::Updater::insert_downloaded_sql);
        for (const ListedFile& file : files) {
            write("_downloads/" + file.name, file.content);
            engine.record_download(insert, file.name, sha256_of(file.content));
        }
    }

    void stage_part(const VersionDbBuilder& version, const std::string& id, const std::string& part,
                    const std::vector<std::string>& names) {
        std::vector<ListedFile> files;
        for (const std::string& name : names)
            files.push_back({name, version.content(id, part, name)});
        stage_downloads(files);
    }

    std::map<std::string, InstalledRow> installed_rows() {
        std::map<std::string, InstalledRow> rows;
        qv::Statement query(engine.db,
                            "SELECT filename, filehash, filetime IS NULL, filetime, module "
                            "FROM installed");
        while (query.step()) {
            std::string name;
            InstalledRow row;
            std::int64_t is_null = 0;
            std::uint64_t time = 0;
            query.read(name);
            query.read(row.hash);
            query.read(is_null);
            query.read(time);
            query.read(row.module);
            if (!is_null)
                row.filetime = time;
            rows[name] = row;
        }
        return rows;
    }

    std::vector<std::string> names_in(const std::string& table) {
        std::vector<std::string> names;
        qv::Statement query(engine.db, "SELECT filename FROM " + table + " ORDER BY filename");
        while (query.step()) {
            std::string name;
            query.read(name);
            names.push_back(name);
        }
        return names;
    }

    // Moves the last-write time on, whatever the clock's resolution.
    void touch(const std::string& name) {
        const auto path = at(name);
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) +
                                                   std::chrono::seconds(10));
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(at(name)); }
    std::string read(const std::string& name) const { return read_text_file(at(name)); }

    // Index of the first log line holding the text; lines.size() when none.
    std::size_t log_index(const std::string& text) const {
        for (std::size_t i = 0; i < controller.lines.size(); ++i)
            if (controller.lines[i].find(text) != std::string::npos)
                return i;
        return controller.lines.size();
    }

    TempDir zdb_dir;
    int zdb_count = 0;
};

} // namespace krt_test
