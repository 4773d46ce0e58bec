#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

#include <cstdio>
#include <stdexcept>

namespace qv::Updater {

namespace {

constexpr int backup_directory_attempts = 1000;

} // namespace

void Engine::make_parent_directories(const NativeString& base, const std::string& directory,
                                     bool back_up) {
    // Most files go where an earlier one went: one query then answers for
    // every level above as well.
    if (directory.empty() || is_directory(join_path(base, from_utf8(directory))))
        return;
    std::vector<std::string> levels;
    for (std::string name = directory; !name.empty(); name = parent_path(name))
        levels.push_back(name);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        const NativeString path = join_path(base, from_utf8(*level));
        if (is_directory(path))
            continue;
        if (path_exists(path)) {
            // The file that blocks the directory carries the name without
            // the trailing "/"; with it, the move would look for a directory.
            if (back_up)
                backup_file(level->substr(0, level->size() - 1));
            else
                delete_to_recycle_bin(path);
        }
        const std::string path_utf8 = to_utf8(path);
        controller.log_info("MKDIR %s", path_utf8.c_str());
        create_directories(path);
    }
}

void Engine::backup_file(const std::string& name) {
    controller.log_info("BACKUP %s", name.c_str());
    const NativeString relative = from_utf8(name);
    if (backup_dir.empty())
        backup_dir = new_backup_directory();
    // The same name backed up twice in one run: the later copy goes to a
    // fresh directory rather than over the earlier one.
    if (path_exists(join_path(backup_dir, relative)))
        backup_dir = new_backup_directory();
    make_parent_directories(backup_dir, parent_path(name), false);
    move_file(join_path(install_dir, relative), join_path(backup_dir, relative));
}

NativeString Engine::new_backup_directory() {
    for (int number = 0; number < backup_directory_attempts; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "_backup.%03d", number);
        const NativeString path = join_path(install_dir, from_utf8(name));
        if (path_exists(path))
            continue;
        const std::string path_utf8 = to_utf8(path);
        controller.log_debug("BACKUP_MKDIR %s", path_utf8.c_str());
        create_directories(path);
        return path;
    }
    throw std::runtime_error("Can't create backup directory in 1000 attempts");
}

} // namespace qv::Updater
