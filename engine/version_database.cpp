#include "engine/engine.hpp"

namespace qv::Updater {

void Engine::open_version_db(const NativeString& path) {
    version_db.open(path);
    // The archive stays open for the module lists of the same command.
    read_version_info(version_db, version_info);
}

bool Engine::read_file_list(const std::string& module, const std::string& part,
                            const FileInfoParser::Callback& callback) {
    return qv::Updater::read_file_list(version_db, module, part, callback);
}

void Engine::close_version_db() { version_db.close(); }

} // namespace qv::Updater
