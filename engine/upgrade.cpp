#include "engine/engine.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

// The updater's own executables are never product files. Their names carry
// ".exe" on Windows only; the rows of both forms are forgotten, so a
// database carried over between platforms is cleaned as well.
constexpr const char* own_file_rows[] = {
    "DELETE FROM installed WHERE filename='bin/KRT_updater.exe'",
    "DELETE FROM installed WHERE filename='bin/KRT_update_apply.exe'",
    "DELETE FROM installed WHERE filename='bin/KRT_updater'",
    "DELETE FROM installed WHERE filename='bin/KRT_update_apply'",
};

#ifdef _WIN32
constexpr const NativeChar* old_apply_file = QV_T("bin/KRT_update_apply.exe");
#else
constexpr const NativeChar* old_apply_file = QV_T("bin/KRT_update_apply");
#endif

} // namespace

void Engine::upgrade_database(const NativeString& old_database, const NativeString& old_cache) {
    controller.log_info("Upgrading database...");
    open_version_db(old_database);
    open_database();
    import_selected_modules();
    import_file_times(old_cache);
    forget_old_updater_files();
    adopt_version();
    cleanup_database();
    save_config();
    close_version_db();
    controller.log_info("Successfully upgraded.");
}

void Engine::import_selected_modules() {
    Transaction transaction(db, false);
    Statement insert(db, "INSERT OR REPLACE INTO installed (module, filename, filesize, filehash) VALUES "
                         "(?, ?, ?, ?)");
    // Without times: nothing is trusted until the old cache vouches for it.
    for (const std::string& id : config.modules)
        insert_module_files(id, insert, false);
    insert.finalize();
    transaction.commit();
}

void Engine::import_file_times(const NativeString& old_cache) {
    try {
        qv::UnzipFile cache(old_cache);
        qv::UnzipReader reader(cache, "filecache.json");
        Transaction transaction(db, true);
        Statement update(db, "UPDATE installed SET filetime = ? WHERE filename = ?");
        FileInfoParser parser([&](const FileInfoParser::Info& file) {
            if (file.filetime == 0)
                return;
            // The old time counts only while the file on disk still has the
            // size and time the cache knew it by.
            std::uint64_t size = 0;
            std::uint64_t time = 0;
            if (!get_size_and_time(join_path(install_dir, from_utf8(file.filename)), &size, &time))
                return;
            if (size != static_cast<std::uint64_t>(file.filesize) ||
                time != static_cast<std::uint64_t>(file.filetime))
                return;
            update.bind(time);
            update.bind(file.filename);
            update.step();
            update.reset();
        });
        parser.parse(reader);
        transaction.commit();
    } catch (const qv::FileOpenError&) {
        // No cache, or no list in it: every time stays unknown.
    } catch (const std::runtime_error& error) {
        controller.show_error(error.what());
    }
}

void Engine::forget_old_updater_files() {
    for (const char* sql : own_file_rows)
        db.exec(sql);
    delete_file(join_path(install_dir, old_apply_file));
}

} // namespace qv::Updater
