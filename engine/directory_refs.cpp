#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

void Engine::add_directory_refs(DirectoryRefs& table, const std::string& directory) {
    for (std::string name = directory; !name.empty(); name = parent_path(name))
        ++table[name];
}

void Engine::release_directory_refs(DirectoryRefs& table, const std::string& directory,
                                    const NativeString& base) {
    // A file name may come in place of its directory; it is never a key and
    // is passed over like any untracked directory.
    for (std::string name = directory; !name.empty(); name = parent_path(name)) {
        const auto entry = table.find(name);
        if (entry == table.end())
            continue;
        if (--entry->second > 0)
            continue;
        table.erase(entry);
        const NativeString path = join_path(base, from_utf8(name));
        const std::string path_utf8 = to_utf8(path);
        controller.log_info("RMDIR %s", path_utf8.c_str());
        // A directory that still holds something (the user's own files) or
        // is in use stays; the walk goes on with its parents.
        try {
            remove_directory(path);
        } catch (const std::runtime_error& error) {
            controller.log_error("RMDIR %s", error.what());
        }
    }
}

void Engine::load_directory_refs(DirectoryRefs& table, const std::string& table_name) {
    table.clear();
    Statement files(db, "SELECT filename FROM " + table_name);
    std::string name;
    while (files.step()) {
        files.read(name);
        add_directory_refs(table, parent_path(name));
    }
}

} // namespace qv::Updater
