/*
 * Keeps one ObjectUnpacker at a time for the object being received, writing into the download path
 * of its first name. end_object records a verified object under every name, linking or copying the
 * first file to the others; a failed hash, a new begin_object or destruction drops the partial
 * object and releases its directory references.
 */
#include "download/bulk_store.hpp"

#include "platform/file_system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

Engine::BulkStore::BulkStore(Engine& engine, Statement& insert) : engine_(engine), insert_(insert) {}

Engine::BulkStore::~BulkStore() {
    try {
        drop_unfinished();
    } catch (const std::runtime_error& error) {
        // The partial file is gone with its unpacker; only an empty
        // directory may stay behind.
        engine_.controller.log_error("%s", error.what());
    }
}

void Engine::BulkStore::drop_unfinished() {
    if (!unpacker_)
        return;
    unpacker_.reset();
    // Releases the directory references that download_path took for the first name.
    engine_.release_download_path(names_.front());
}

Writer* Engine::BulkStore::begin_object(const std::string& id, const std::vector<std::string>& names) {
    drop_unfinished();
    engine_.controller.log_debug("bulk object %s", id.c_str());
    id_ = id;
    names_ = names;
    // With no names nothing is opened, and the downloader skips the data.
    if (names_.empty())
        return nullptr;
    first_path_ = engine_.download_path(names_.front());
    unpacker_ = std::make_unique<ObjectUnpacker>(first_path_, id_);
    return unpacker_.get();
}

// Bulk records carry no size to compare; the hash alone decides.
void Engine::BulkStore::end_object(Writer*) {
    if (!unpacker_)
        return;
    const bool matched = unpacker_->finish();
    unpacker_.reset();
    const std::string& first = names_.front();
    if (!matched) {
        engine_.release_download_path(first);
        engine_.controller.log_debug("bad file %s", first.c_str());
        return;
    }
    engine_.record_download(insert_, first, id_);
    for (std::size_t i = 1; i < names_.size(); ++i) {
        const NativeString path = engine_.download_path(names_[i]);
        hardlink_or_copy(first_path_, path);
        engine_.record_download(insert_, names_[i], id_);
    }
}

} // namespace qv::Updater
