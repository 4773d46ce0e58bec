#include "download/bulk_downloader.hpp"
#include "download/bulk_store.hpp"
#include "download/download_tables.hpp"
#include "download/object_unpacker.hpp"
#include "engine/engine.hpp"

#include "ui/controller.hpp"

namespace qv::Updater {

// Two rounds over the servers; whatever is still missing afterwards is left
// to the per-file download, without an error.
void Engine::bulk_download() {
    controller.log_info("Using bulk download.");
    for (int round = 0; round < 2; ++round) {
        for (const std::string& server : download_servers) {
            if (bulk_download_from(server))
                return;
            // The next server is asked only for what is still missing.
            db.exec(delete_obtained_sql);
        }
    }
}

bool Engine::bulk_download_from(const std::string& server) {
    Statement rows(db, "SELECT * FROM to_download ORDER BY filesize ASC");
    Statement insert(db, insert_downloaded_sql);
    // Commits however the pass ends: every file recorded stays recorded.
    Transaction transaction(db, true);
    const BulkLimits limits{update_info.max_file_size, update_info.max_request_files,
                            update_info.max_request_bytes};
    try {
        BulkStore store(*this, insert);
        BulkDownloader downloader(store, http_client, limits, server);
        while (rows.step()) {
            const DownloadRow row = read_download_row(rows);
            // Ids go into the request body as they are; anything that is not
            // a hash is left to the per-file download, which rejects it.
            if (!is_object_id(row.filehash))
                continue;
            // Rows come smallest first, so no later one fits either.
            if (!downloader.add_file(row.filename, row.filehash, row.filesize))
                break;
        }
        downloader.finish();
    } catch (const BulkDownloader::Error& error) {
        controller.log_error("Bulk download failed: %s", error.what());
        transaction.commit();
        return false;
    }
    transaction.commit();
    return true;
}

} // namespace qv::Updater
