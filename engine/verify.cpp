#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

std::int64_t Engine::verify_installed() {
    std::uint64_t total = 0;
    {
        Statement count(db, "SELECT COUNT(), SUM(filesize) FROM installed");
        count.step();
        count.read(total);
    }
    controller.start_stage("Verifying installed files...", true, total, false);
    // The walk reads a snapshot while it updates installed.
    db.exec("DROP TABLE IF EXISTS to_check");
    db.exec("CREATE TEMP TABLE to_check(filename TEXT PRIMARY KEY, filesize INTEGER, filehash CHAR(96), "
            "filetime INTEGER)");
    db.exec("INSERT INTO to_check SELECT filename, filesize, filehash, filetime FROM installed");

    // A cancellation commits on its way out, so the next verification
    // starts with the files settled so far.
    Transaction transaction(db, true);
    std::int64_t changed = 0;
    {
        Statement files(db, "SELECT * FROM to_check");
        Statement update(db, "UPDATE installed SET filetime = ? WHERE filename = ?");
        std::string name;
        std::uint64_t size = 0;
        std::string hash;
        std::uint64_t filetime = 0;
        while (files.step()) {
            files.read(name);
            files.read(size);
            files.read(hash);
            files.read(filetime);
            const std::uint64_t stored_time = filetime;
            const bool intact = check_file(join_path(install_dir, from_utf8(name)), size, filetime, hash);
            controller.add_progress(1);
            // An untouched file keeps its row as it is: rewriting the same
            // value would cost a page write per file.
            if (intact && filetime == stored_time)
                continue;
            if (intact) {
                update.bind(filetime);
            } else {
                update.bind(nullptr);
                ++changed;
            }
            update.bind(name);
            update.step();
            update.reset();
        }
    }
    db.exec("DROP TABLE to_check");
    controller.log_info("%d files are changed or missing.", static_cast<int>(changed));
    transaction.commit();
    return changed;
}

} // namespace qv::Updater
