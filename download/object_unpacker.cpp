#include "download/object_unpacker.hpp"

namespace qv::Updater {

ObjectUnpacker::ObjectUnpacker(const NativeString& path, const std::string& expected_hash)
    : file_(path, FileWriter::none), hasher_(file_), gunzip_(hasher_), expected_hash_(expected_hash) {}

void ObjectUnpacker::write(const void* data, std::size_t size) { gunzip_.write(data, size); }

bool ObjectUnpacker::finish() {
    if (hasher_.hex_digest() != expected_hash_)
        return false;
    file_.close();
    return true;
}

bool is_object_id(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace qv::Updater
