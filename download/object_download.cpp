#include "download/download_tables.hpp"
#include "download/object_unpacker.hpp"
#include "engine/engine.hpp"

#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

// A failed status, size or hash is a failed attempt on this server, not an
// error: whatever was written is deleted with the unpacker.
bool Engine::download_object_from(const std::string& server, const std::string& hash,
                                  const NativeString& path, std::uint64_t size) {
    if (!is_object_id(hash)) {
        controller.log_error("Invalid object id: %s", hash.c_str());
        return false;
    }
    const std::string url = server + hash.substr(0, 2) + "/" + hash;
    ObjectUnpacker unpacker(path, hash, size);
    const std::int32_t status = http_client.request(url, unpacker, false, "");
    if (status != 200 && status != 0)
        return false;
    if (unpacker.bytes_written() != size)
        return false;
    return unpacker.finish();
}

bool Engine::download_object(const std::string& hash, const NativeString& path, std::uint64_t size) {
    if (download_servers.empty())
        throw std::runtime_error(http_client.last_status_text());
    for (const std::string& server : download_servers) {
        if (download_object_from(server, hash, path, size))
            return true;
    }
    throw std::runtime_error("Servers are unable to complete your request. Please, try again later.");
}

void Engine::normal_download() {
    Statement rows(db, "SELECT * FROM to_download ORDER BY filesize ASC");
    Statement insert(db, insert_downloaded_sql);
    // Commits however the loop ends, so that every file fetched so far
    // stays recorded.
    Transaction transaction(db, true);
    controller.log_info("Using normal download.");

    std::size_t server = 0;
    int failures_left = 2;
    while (rows.step()) {
        const DownloadRow row = read_download_row(rows);
        const NativeString path = download_path(row.filename);
        // The server that delivered the last file is asked first.
        bool delivered = false;
        for (; server < download_servers.size(); ++server) {
            if (download_object_from(download_servers[server], row.filehash, path, row.filesize)) {
                delivered = true;
                break;
            }
        }
        if (delivered) {
            record_download(insert, row.filename, row.filehash);
            continue;
        }
        release_download_path(row.filename);
        if (--failures_left == 0)
            throw std::runtime_error("The servers are too busy at the moment. Please, try again later.");
        server = 0;
    }
    transaction.commit();
}

} // namespace qv::Updater
