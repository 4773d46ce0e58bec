#pragma once

// The objects of a repository: every file content once, named by its
// SHA-256, under objects/<first two hex digits>/<hash>. The updater accepts
// an object either as one gzip member or as the content itself, and tells
// the two apart by the first two bytes.

#include "platform/path.hpp"

#include <cstdint>
#include <string>

namespace qv::Publish {

struct StoredObject {
    std::string id;
    // Size of the content, not of the object file.
    std::uint64_t size = 0;
    // False when the repository held the object already.
    bool added = false;
};

class ObjectStore {
public:
    // staging: a scratch folder on the same volume as the repository, for
    // objects being written; they appear under their name only when complete.
    ObjectStore(const NativeString& repo, const NativeString& staging);

    // Stores the content of a file unless an object with its hash exists; an
    // existing object file is never rewritten. Throws std::runtime_error when
    // the file changes while it is being stored.
    StoredObject store_file(const NativeString& path);

    NativeString object_path(const std::string& id) const;

    std::uint64_t objects_added() const { return objects_added_; }
    // Size of the object files added, compressed or not.
    std::uint64_t bytes_added() const { return bytes_added_; }

private:
    // Moves a complete staging file to the object's name; false when the
    // object appeared meanwhile, in which case the staging file is dropped.
    bool place(const NativeString& temp, const std::string& id);

    NativeString objects_;
    NativeString staging_;
    std::uint64_t temp_counter_ = 0;
    std::uint64_t objects_added_ = 0;
    std::uint64_t bytes_added_ = 0;
};

// True when a content must travel compressed whatever it costs: one that
// begins with the gzip magic would be taken for a compressed object, and a
// single byte on its own is never passed on by the updater's decompressor,
// which waits for two bytes before it decides.
bool must_compress(const unsigned char* head, std::uint64_t size);

} // namespace qv::Publish
