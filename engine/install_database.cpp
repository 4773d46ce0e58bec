#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

// SQL functions run inside sqlite3_step or sqlite3_exec: an exception must
// never unwind through SQLite's frames, so each wrapper answers every
// failure with a result code instead.

Engine& engine_of(sqlite3_context* context) {
    return *static_cast<Engine*>(sqlite3_user_data(context));
}

std::string text_argument(sqlite3_value* value) {
    const unsigned char* text = sqlite3_value_text(value);
    return text ? reinterpret_cast<const char*>(text) : "";
}

std::uint64_t integer_argument(sqlite3_value* value) {
    return static_cast<std::uint64_t>(sqlite3_value_int64(value));
}

void sql_delete_installed(sqlite3_context* context, int, sqlite3_value** arguments) {
    try {
        engine_of(context).delete_installed(text_argument(arguments[0]), integer_argument(arguments[1]),
                                            text_argument(arguments[2]), integer_argument(arguments[3]));
        sqlite3_result_int(context, 0);
    } catch (...) {
        sqlite3_result_error_code(context, SQLITE_ERROR);
    }
}

void sql_valid_download(sqlite3_context* context, int, sqlite3_value** arguments) {
    try {
        const std::uint64_t filetime =
            engine_of(context).valid_download(text_argument(arguments[0]), integer_argument(arguments[1]),
                                              text_argument(arguments[2]), integer_argument(arguments[3]));
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(filetime));
    } catch (const UserCancelled&) {
        // The calling statement fails with "interrupted" and changes nothing
        // more.
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
    } catch (const std::runtime_error&) {
        sqlite3_result_int(context, 0);
    } catch (...) {
        sqlite3_result_error_code(context, SQLITE_ERROR);
    }
}

void sql_delete_download(sqlite3_context* context, int, sqlite3_value** arguments) {
    try {
        engine_of(context).delete_download(text_argument(arguments[0]));
        sqlite3_result_int(context, 0);
    } catch (...) {
        sqlite3_result_error_code(context, SQLITE_ERROR);
    }
}

} // namespace

void Engine::open_database() {
    db.open(to_utf8(join_path(install_dir, QV_T("autoupdate.dat"))));
    // The installed table and the plan tables (TEMP, with a cache of their
    // own) of a large installation outgrow SQLite's default 2 MiB page
    // caches, and every pass over them then rereads and spills pages. 8 MiB
    // each makes planning 100,000 files half again as fast, and the memory
    // stays bounded.
    db.exec("PRAGMA main.cache_size = -8192");
    db.exec("PRAGMA temp.cache_size = -8192");
    // Some system libraries zero every freed page by default, which doubles
    // the writes of dropping the planning indexes and tables. Nothing in
    // this database is secret, and VACUUM rewrites the file at the end of
    // every command; freed content is still cleared where that costs no
    // extra write.
    db.exec("PRAGMA secure_delete = FAST");
    db.exec("CREATE TABLE IF NOT EXISTS installed( filename TEXT PRIMARY KEY NOT NULL, filesize INTEGER "
            "NOT NULL, filehash CHAR(96) NOT NULL, filetime INTEGER, module TEXT)");
    db.exec("CREATE INDEX IF NOT EXISTS installed_by_mod ON installed(module)");
    db.exec("CREATE INDEX IF NOT EXISTS installed_by_hash ON installed(filehash)");
    db.create_function("delete_download", 1, this, sql_delete_download);
    db.create_function("valid_download", 4, this, sql_valid_download);
    db.create_function("delete_installed", 4, this, sql_delete_installed);
}

void Engine::cleanup_database() {
    controller.start_stage("Cleaning up...", false, 0, false);
    db.exec("VACUUM");
    db.close();
}

void Engine::delete_installed(const std::string& filename, std::uint64_t filesize,
                              const std::string& filehash, std::uint64_t filetime) {
    // The row leaves the table whatever happens to the file, so nothing
    // here may fail the statement.
    try {
        const NativeString path = join_path(install_dir, from_utf8(filename));
        if (check_file(path, filesize, filetime, filehash)) {
            controller.log_info("DELETE %s", filename.c_str());
            controller.run_with_retry([&path] { delete_file(path); });
            release_directory_refs(installed_dirs, parent_path(filename), install_dir);
        } else if (path_exists(path)) {
            // Changed by the user: kept, and its directories stay counted.
            backup_file(filename);
        }
    } catch (const UserCancelled&) {
        controller.log_info("Cancel ignored");
    } catch (const std::runtime_error& error) {
        controller.log_error("%s", error.what());
    }
}

std::uint64_t Engine::valid_download(const std::string& filename, std::uint64_t filesize,
                                     const std::string& filehash, std::uint64_t filetime) {
    const NativeString path = join_path(download_dir, from_utf8(filename));
    return check_file(path, filesize, filetime, filehash) ? filetime : 0;
}

void Engine::delete_download(const std::string& filename) {
    try {
        delete_file(join_path(download_dir, from_utf8(filename)));
        release_directory_refs(download_dirs, filename, download_dir);
    } catch (const std::runtime_error& error) {
        controller.log_error("Can't delete downloaded file %s: %s", filename.c_str(), error.what());
    }
}

} // namespace qv::Updater
