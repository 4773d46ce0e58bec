#pragma once

// The engine's sink for bulk replies: each object becomes a verified file
// in the download folder, and the other names that share its content get a
// hard link (or a copy) of it.

#include "download/bulk_downloader.hpp"
#include "download/object_unpacker.hpp"
#include "engine/engine.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qv::Updater {

class Engine::BulkStore final : public BulkDownloader::FileStore {
public:
    // insert: the pass's prepared insert into downloaded.
    BulkStore(Engine& engine, Statement& insert);
    // Drops an object still being written, with its partial file.
    ~BulkStore() override;
    BulkStore(const BulkStore&) = delete;
    BulkStore& operator=(const BulkStore&) = delete;

    Writer* begin_object(const std::string& id, const std::vector<std::string>& names) override;
    void end_object(Writer* writer) override;

private:
    void drop_unfinished();

    Engine& engine_;
    Statement& insert_;
    std::string id_;
    std::vector<std::string> names_;
    NativeString first_path_;
    std::unique_ptr<ObjectUnpacker> unpacker_;
};

} // namespace qv::Updater
