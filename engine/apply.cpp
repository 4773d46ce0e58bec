#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

// Counts every directory that holds an installed file or is about to
// receive a new one. A directory that an update empties is then removed,
// while one whose only file is replaced stays in place; the counts of files
// that are both installed and reinstalled come out too high, which only
// keeps a directory longer.
void load_update_directories(Engine& engine) {
    engine.load_directory_refs(engine.installed_dirs, "installed");
    Statement incoming(engine.db, "SELECT filename FROM to_install");
    std::string name;
    while (incoming.step()) {
        incoming.read(name);
        engine.add_directory_refs(engine.installed_dirs, parent_path(name));
    }
}

} // namespace

void Engine::remove_obsolete_files() {
    controller.start_stage("Removing obsolete files...", false, 0, false);
    db.exec("DROP TABLE IF EXISTS to_remove");
    db.exec("CREATE TEMP TABLE to_remove(filename TEXT PRIMARY KEY, filetime INTEGER)");
    db.exec("INSERT INTO to_remove SELECT installed.filename, installed.filetime  FROM installed LEFT "
            "OUTER JOIN target_files ON installed.filename = target_files.filename  WHERE "
            "target_files.filehash IS NULL OR target_files.filehash != installed.filehash");
    load_update_directories(*this);
    {
        // Commits even when a file fails: the rows describe what is on disk.
        Transaction transaction(db, true);
        Statement obsolete(db, "SELECT filename, filetime FROM to_remove");
        Statement forget(db, "DELETE FROM installed WHERE filename = ?");
        std::string name;
        std::uint64_t filetime = 0;
        while (obsolete.step()) {
            obsolete.read(name);
            obsolete.read(filetime);
            controller.log_debug("DELETE %s", name.c_str());
            const NativeString path = join_path(install_dir, from_utf8(name));
            if (filetime != 0) {
                // Verification has just found it intact.
                controller.run_with_retry([&path] { delete_file(path); });
            } else if (path_exists(path)) {
                backup_file(name);
            }
            release_directory_refs(installed_dirs, parent_path(name), install_dir);
            forget.bind(name);
            forget.step();
            forget.reset();
        }
        obsolete.finalize();
        transaction.commit();
    }
    db.exec("DROP TABLE to_remove");
}

void Engine::install_new_files() {
    std::uint64_t total = 0;
    {
        Statement count(db, "SELECT COUNT() FROM to_install");
        count.step();
        count.read(total);
    }
    controller.start_stage("Installing new files...", false, total, false);

    // Each file is recorded right after it is in place, and the rows stay
    // when a later file fails.
    Transaction transaction(db, true);
    // Ends before the transaction, on failure too: the files are durably in
    // place before their rows are.
    MoveBatch moves;
    Statement files(db, "SELECT filename, filehash, filesize, module FROM to_install");
    Statement record(db, "INSERT OR REPLACE INTO installed(module, filename, filehash, filesize, filetime) "
                         "VALUES(?, ?, ?, ?, ?)");
    Statement forget_download(db, "DELETE FROM downloaded WHERE filename = ?");
    int done = 0;
    std::string name;
    std::string hash;
    std::int64_t size = 0;
    std::string module;
    while (files.step()) {
        files.read(name);
        files.read(hash);
        files.read(size);
        files.read(module);
        const std::string directory = parent_path(name);
        make_parent_directories(install_dir, directory, true);
        add_directory_refs(installed_dirs, directory);
        const NativeString target = join_path(install_dir, from_utf8(name));
        // Whatever stands in the way is the user's: kept in the backup.
        if (path_exists(target))
            backup_file(name);
        controller.log_info("INSTALL %s", name.c_str());
        moves.move(join_path(download_dir, from_utf8(name)), target);
        release_directory_refs(download_dirs, directory, download_dir);

        record.bind(module);
        record.bind(name);
        record.bind(hash);
        record.bind(size);
        std::uint64_t time = 0;
        if (get_size_and_time(target, nullptr, &time))
            record.bind(time);
        else
            record.bind(nullptr);
        record.step();
        record.reset();

        // No trigger is attached now: the row goes, the moved file stays.
        forget_download.bind(name);
        forget_download.step();
        forget_download.reset();
        controller.add_progress(1);
        ++done;
    }
    controller.log_info("Installed %d files.", done);
    files.finalize();
    moves.sync();
    transaction.commit();
}

} // namespace qv::Updater
