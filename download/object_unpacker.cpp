/*
 * Chains one object's writers: bytes go through gunzip_, limit_ and hasher_ into file_. The
 * members are built in declaration order, and each one takes the one before it, so that order
 * matters. finish closes the file only when the hex digest matches.
 */
#include "download/object_unpacker.hpp"

#include <stdexcept>

namespace qv::Updater {

ObjectUnpacker::ObjectUnpacker(const NativeString& path, const std::string& expected_hash,
                               std::uint64_t size_limit)
    : file_(path, FileWriter::none), hasher_(file_), limit_(hasher_, size_limit), gunzip_(limit_),
      expected_hash_(expected_hash) {}

void ObjectUnpacker::SizeLimit::write(const void* data, std::size_t size) {
    // seen_ grows before the check, so a crossing write never reaches next_: with a limit of 100
    // and 90 seen, a write of 20 throws.
    seen_ += size;
    if (seen_ > limit_)
        throw std::runtime_error("Object is larger than expected");
    next_.write(data, size);
}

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
