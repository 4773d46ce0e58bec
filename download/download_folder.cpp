#include "download/download_tables.hpp"
#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

void Engine::open_download_folder() {
    download_dir = join_path(install_dir, QV_T("_downloads"));
    if (!is_directory(download_dir)) {
        create_directories(download_dir);
        // The rows described a folder that no longer exists.
        db.exec("DROP TABLE IF EXISTS downloaded");
    }
    db.exec(create_downloaded_sql);
}

NativeString Engine::download_path(const std::string& filename) {
    // Every way of placing a file into the folder comes through here, so
    // this line also names reused and copied files.
    controller.log_debug("downloading %s", filename.c_str());
    make_parent_directories(download_dir, parent_path(filename), false);
    add_directory_refs(download_dirs, parent_path(filename));
    return join_path(download_dir, from_utf8(filename));
}

void Engine::release_download_path(const std::string& filename) {
    release_directory_refs(download_dirs, parent_path(filename), download_dir);
}

void Engine::record_download(Statement& insert, const std::string& filename, const std::string& hash) {
    std::uint64_t size = 0;
    std::uint64_t time = 0;
    if (!get_size_and_time(join_path(download_dir, from_utf8(filename)), &size, &time)) {
        release_download_path(filename);
        return;
    }
    insert.bind(filename);
    insert.bind(size);
    insert.bind(hash);
    insert.bind(time);
    insert.step();
    insert.reset();
}

} // namespace qv::Updater
