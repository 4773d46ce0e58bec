#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

namespace {

void create_target_files(SQLite3& db) {
    db.exec("DROP TABLE IF EXISTS target_files");
    db.exec("CREATE TEMP TABLE IF NOT EXISTS target_files( filename TEXT PRIMARY KEY NOT NULL, filesize "
            "INTEGER NOT NULL, filehash CHAR(96) NOT NULL, module TEXT)");
    db.exec("CREATE INDEX IF NOT EXISTS target_by_hash ON target_files(filehash)");
}

void create_to_install_table(SQLite3& db) {
    db.exec("DROP TABLE IF EXISTS to_install;CREATE TEMP TABLE to_install(  filename TEXT PRIMARY KEY NOT "
            "NULL,  filesize INTEGER,  filehash CHAR(96),  module TEXT)");
    db.exec("CREATE INDEX to_install_by_hash ON to_install(filehash)");
    db.exec("CREATE INDEX to_install_by_size ON to_install(filesize)");
}

// Replaced files of install_module leave installed one by one through
// delete_installed: deleted when intact, backed up when the user changed
// them.
void delete_installed_to_install(SQLite3& db) {
    db.exec("CREATE TEMP TRIGGER IF NOT EXISTS installed_delete AFTER DELETE ON installed BEGIN SELECT "
            "delete_installed(OLD.filename, OLD.filesize, OLD.filehash, OLD.filetime); END");
    db.exec("DELETE FROM installed WHERE installed.filename IN (SELECT filename FROM to_install)");
    db.exec("DROP TRIGGER installed_delete");
}

} // namespace

void Engine::insert_module_files(const std::string& id, Statement& insert, bool with_time) {
    const auto insert_file = [&](const FileInfoParser::Info& file) {
        insert.bind(id);
        insert.bind(file.filename);
        insert.bind(file.filesize);
        insert.bind(file.filehash);
        if (with_time) {
            std::uint64_t size = 0;
            std::uint64_t time = 0;
            const bool present =
                get_size_and_time(join_path(install_dir, from_utf8(file.filename)), &size, &time);
            if (present && size == static_cast<std::uint64_t>(file.filesize))
                insert.bind(time);
            else
                insert.bind(nullptr);
        }
        insert.step();
        insert.reset();
    };
    // Every statement fed here replaces by file name, so a later part wins:
    // "lang_" over "arch_" over "common". A missing part is passed over.
    read_file_list(id, "common", insert_file);
    if (!config.arch.empty())
        read_file_list(id, "arch_" + config.arch, insert_file);
    if (!config.lang.empty())
        read_file_list(id, "lang_" + config.lang, insert_file);
}

void Engine::fill_target_files(const std::string& id) {
    Transaction transaction(db, false);
    Statement insert(db, "INSERT OR REPLACE INTO target_files (module, filename, filesize, filehash) "
                         "VALUES (?, ?, ?, ?)");
    insert_module_files(id, insert, false);
    insert.finalize();
    transaction.commit();
}

void Engine::fill_target_files() {
    Transaction transaction(db, false);
    Statement insert(db, "INSERT OR REPLACE INTO target_files (module, filename, filesize, filehash) "
                         "VALUES (?, ?, ?, ?)");
    for (const std::string& id : config.modules)
        insert_module_files(id, insert, false);
    insert.finalize();
    transaction.commit();
}

void Engine::create_to_install(bool include_unverified) {
    std::string sql = "INSERT INTO to_install SELECT target_files.* from target_files LEFT OUTER JOIN "
                      "installed ON target_files.filename = installed.filename WHERE installed.filehash "
                      "IS NULL OR target_files.filehash != installed.filehash";
    // Right after verification, a NULL time marks a file found changed or
    // missing: it is reinstalled even though its hash stays.
    if (include_unverified)
        sql += " OR installed.filetime IS NULL";
    db.exec(sql);
}

void Engine::install_module(const std::string& id) {
    check_version();
    controller.start_stage("Preparing to install " + id + " ...", true, 0, false);
    add_module(id);
    create_target_files(db);
    fill_target_files(id);
    create_to_install_table(db);
    create_to_install(false);

    prepare_download(true);
    download_files(id);

    delete_installed_to_install(db);
    install_new_files();
    // Only after the new files are in place, so that a failure above leaves
    // the excluded modules installed.
    uninstall_excluded_modules(id);
    drop_plan_tables();
}

void Engine::register_module(const std::string& id) {
    check_version();
    add_module(id);
    {
        Transaction transaction(db, false);
        Statement insert(db, "INSERT OR REPLACE INTO installed(module, filename, filesize, filehash, "
                             "filetime) VALUES (?, ?, ?, ?, ?)");
        // Files present with the listed size are trusted from now on by
        // their time; the others get NULL and the next update reinstalls
        // them.
        insert_module_files(id, insert, true);
        insert.finalize();
        transaction.commit();
    }
    uninstall_excluded_modules(id);
}

void Engine::plan_update() {
    create_target_files(db);
    fill_target_files();
    create_to_install_table(db);
    create_to_install(true);
}

void Engine::update_installation(const std::string& branch, bool repair) {
    if (version_info.version.empty())
        throw std::logic_error("Empty update specified");
    if (repair)
        sync_modules();
    verify_installed();
    plan_update();

    // Repair keeps installed files where they are; an update may move a
    // matching file into the download folder.
    prepare_download(!repair);
    download_files(repair ? "repair" : "update");

    // From here on the configuration names the new version; the flow saves
    // it only when everything below succeeds.
    adopt_version();
    if (!branch.empty())
        config.branch = branch;
    remove_obsolete_files();
    install_new_files();
    drop_plan_tables();
    run_setups(repair);
}

void Engine::drop_plan_tables() {
    db.exec("DROP INDEX IF EXISTS installed_by_mod");
    db.exec("DROP INDEX IF EXISTS installed_by_hash");
    db.exec("DROP TABLE IF EXISTS to_install");
    db.exec("DROP INDEX IF EXISTS target_by_hash");
    db.exec("DROP TABLE IF EXISTS target_files");
}

} // namespace qv::Updater
