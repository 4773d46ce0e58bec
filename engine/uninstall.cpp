#include "engine/engine.hpp"

#include "ui/controller.hpp"

#include <vector>

namespace qv::Updater {

void Engine::uninstall_module(const std::string& id) {
    controller.start_stage("Uninstalling " + id + "...", false, 0, false);
    // Directories are counted across all modules, so that one shared with
    // another module stays.
    load_directory_refs(installed_dirs, "installed");

    // The rows describe the disk: each deleted row has had its file deleted
    // or backed up by delete_installed, whatever happens later.
    Transaction transaction(db, true);
    db.exec("CREATE TEMP TRIGGER IF NOT EXISTS installed_delete AFTER DELETE ON installed BEGIN SELECT "
            "delete_installed(OLD.filename, OLD.filesize, OLD.filehash, OLD.filetime); END");
    if (id == "*") {
        db.exec("DELETE FROM installed");
        config.modules.clear();
    } else {
        Statement forget(db, "DELETE FROM installed WHERE module = ?");
        forget.bind(id);
        forget.step();
        std::erase(config.modules, id);
    }
    // Counts the rows of the DELETE alone, not the work of its trigger.
    controller.log_info("Uninstalled %d files", db.changes());
    db.exec("DROP TRIGGER installed_delete");
    transaction.commit();
}

} // namespace qv::Updater
