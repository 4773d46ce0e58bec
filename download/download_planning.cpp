/*
 * Builds the to_download table from to_install after discarding stale or invalid rows of
 * downloaded, then fetches it: bulk requests first, per-file downloads for the rest.
 * prepare_download must run before download_files, which drops to_download and its index at the
 * end. Any file of to_install still without a downloaded row makes download_files throw.
 */
#include "download/download_tables.hpp"
#include "engine/engine.hpp"

#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

void Engine::prepare_download(bool move_installed) {
    controller.start_stage("Preparing download...", true, 0, false);
    open_download_folder();
    load_directory_refs(download_dirs, "downloaded");

    // While the trigger exists, a row that leaves downloaded takes its file
    // with it.
    db.exec("CREATE TEMP TRIGGER IF NOT EXISTS downloaded_delete AFTER DELETE ON downloaded BEGIN SELECT "
            "delete_download(OLD.filename); END");
    // Rows for files no longer to install, or to install with another hash, are deleted; the
    // trigger removes their files too.
    db.exec("DELETE FROM downloaded WHERE NOT EXISTS (SELECT 1 FROM to_install WHERE to_install.filename "
            "= downloaded.filename AND to_install.filehash = downloaded.filehash)");
    db.exec("DELETE FROM downloaded WHERE valid_download(filename, filesize, filehash, filetime) = 0");
    // Dropped so that any later delete from downloaded no longer removes files.
    db.exec("DROP TRIGGER downloaded_delete");

    db.exec("DROP TABLE IF EXISTS to_download");
    db.exec("CREATE TEMP TABLE IF NOT EXISTS to_download(filename TEXT PRIMARY KEY, filehash CHAR(96), "
            "filesize INTEGER)");
    // The LEFT JOIN keeps files with no downloaded row, whose filetime is then NULL.
    db.exec("INSERT INTO to_download SELECT to_install.filename, to_install.filehash, to_install.filesize  "
            "FROM to_install LEFT OUTER JOIN downloaded ON to_install.filename = downloaded.filename  "
            "WHERE downloaded.filetime IS NULL");
    db.exec("CREATE INDEX IF NOT EXISTS to_download_by_size ON to_download(filesize)");

    // Files already on this computer are taken before anything is fetched.
    find_downloaded_files(move_installed);
}

void Engine::download_files(const std::string& label) {
    db.exec(delete_obtained_sql);
    const auto [files, bytes] = count_to_download(db);
    controller.log_info("To download: %lld bytes in %lld files", static_cast<long long>(bytes),
                        static_cast<long long>(files));
    controller.start_stage("Downloading " + label + "...", true, static_cast<std::uint64_t>(bytes), true);

    bulk_download();
    // Removes what the bulk pass obtained, so the per-file download fetches only the rest.
    db.exec(delete_obtained_sql);
    normal_download();

    db.exec("DROP INDEX to_download_by_size");
    db.exec("DROP TABLE to_download");

    std::int64_t missing = 0;
    {
        Statement count(db, "SELECT COUNT() FROM to_install LEFT OUTER JOIN downloaded ON "
                            "to_install.filename = downloaded.filename WHERE downloaded.filetime IS NULL");
        count.step();
        count.read(missing);
    }
    if (missing > 0)
        throw std::runtime_error("Failed to download " + std::to_string(missing) +
                                 " files. Please, report the bug!");
}

} // namespace qv::Updater
