/*
 * Adds file contents to the repository's objects folder under their SHA-256. store_file hashes a
 * file once to learn its id, size and first two bytes, and stops when that object exists.
 * Otherwise it writes a gzip copy to staging and keeps it only if must_compress requires it or it
 * is smaller than the content; else it writes the raw content instead. Each copy is hashed again
 * by copy_verified, so a file that changes between the passes makes the store fail. place then
 * moves the finished staging file under the object's name without replacing anything, and only
 * objects placed by this call are counted.
 */
#include "tools/krt_publish/object_store.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256_writer.hpp"
#include "tools/krt_publish/gzip_writer.hpp"

#include <stdexcept>
#include <vector>

namespace qv::Publish {

namespace {

constexpr std::size_t chunk_size = 65536;

// Counts what passes and keeps the first two bytes.
class ProbeWriter final : public Writer {
public:
    explicit ProbeWriter(Writer& next) : next_(next) {}

    void write(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const unsigned char*>(data);
        // Only overall positions 0 and 1 are kept, even across writes: a first write of one byte
        // fills head_[0], and the first byte of the next write fills head_[1].
        for (std::size_t i = 0; i < size && size_ + i < sizeof head_; ++i)
            head_[size_ + i] = bytes[i];
        size_ += size;
        next_.write(data, size);
    }

    std::uint64_t size() const { return size_; }
    const unsigned char* head() const { return head_; }

private:
    Writer& next_;
    std::uint64_t size_ = 0;
    unsigned char head_[2] = {};
};

void pump(Reader& reader, Writer& writer) {
    std::vector<unsigned char> buffer(chunk_size);
    // The loop ends when read returns 0, the end of the file.
    while (const std::uint64_t got = reader.read(buffer.data(), buffer.size()))
        writer.write(buffer.data(), static_cast<std::size_t>(got));
}

// Writes the file's content to sink, and makes sure that it is still the
// content whose hash names the object.
void copy_verified(const NativeString& path, Writer& sink, const StoredObject& expected) {
    FileReader reader(path);
    ProbeWriter probe(sink);
    Sha256Writer hash(probe);
    pump(reader, hash);
    // Both the size and the hash from the first pass must match; either differing means the file
    // was altered after it was first hashed.
    if (probe.size() != expected.size || hash.hex_digest() != expected.id)
        throw std::runtime_error(to_utf8(path) + " changed while it was being published");
}

} // namespace

bool must_compress(const unsigned char* head, std::uint64_t size) {
    // A one-byte content is always compressed. For every other size only a gzip magic prefix
    // forces compression, and a size of 0 returns false without reading head.
    if (size == 1)
        return true;
    return size >= 2 && head[0] == 0x1f && head[1] == 0x8b;
}

ObjectStore::ObjectStore(const NativeString& repo, const NativeString& staging)
    : objects_(join_path(repo, QV_T("objects"))), staging_(staging) {}

NativeString ObjectStore::object_path(const std::string& id) const {
    // An id such as "ab12…" becomes objects/ab/ab12…, where the folder is named after the first
    // two hex digits.
    return join_path(join_path(objects_, from_utf8(id.substr(0, 2))), from_utf8(id));
}

StoredObject ObjectStore::store_file(const NativeString& path) {
    // This pass writes nowhere: it only needs the hash, and the probe's count and first two bytes,
    // which decide the compression below.
    NullWriter sink;
    ProbeWriter probe(sink);
    StoredObject object;
    {
        FileReader reader(path);
        Sha256Writer hash(probe);
        pump(reader, hash);
        object.id = hash.hex_digest();
        object.size = probe.size();
    }
    if (path_exists(object_path(object.id)))
        return object;

    // The counter keeps each staging name distinct within one store, for example object.1, then
    // object.2.
    const NativeString temp = join_path(staging_, from_utf8("object." + std::to_string(++temp_counter_)));
    std::uint64_t stored_size = 0;
    bool compressed = false;
    {
        FileWriter file(temp, FileWriter::none);
        GzipWriter gzip(file);
        copy_verified(path, gzip, object);
        gzip.finish();
        // Example: a 1000-byte content that compresses to 1200 bytes is rewritten raw unless it
        // starts with the gzip magic, while one compressing to 400 bytes is kept at 400.
        // bytes_written is read after finish, so it counts the whole gzip member.
        if (must_compress(probe.head(), object.size) || file.bytes_written() < object.size) {
            file.close();
            stored_size = file.bytes_written();
            compressed = true;
        }
        // Otherwise the compressed form is no gain; the unclosed writer
        // deletes it.
    }
    // The raw copy reuses the same staging name, which is free again because the gzip attempt's
    // writer has already left its scope.
    if (!compressed) {
        FileWriter file(temp, FileWriter::none);
        copy_verified(path, file, object);
        file.close();
        stored_size = file.bytes_written();
    }

    // bytes_added_ grows by the stored file's size, compressed or raw, and only when this call
    // created the object.
    object.added = place(temp, object.id);
    if (object.added) {
        ++objects_added_;
        bytes_added_ += stored_size;
    }
    return object;
}

bool ObjectStore::place(const NativeString& temp, const std::string& id) {
    const NativeString target = object_path(id);
    // The two-digit folder is created on demand, before the move that needs it.
    create_directories(join_path(objects_, from_utf8(id.substr(0, 2))));
    try {
        // Never replaces: an object file, once there, is what clients fetch.
        move_file(temp, target);
        return true;
    } catch (const OSError& error) {
        // An existing target shows up as file_exists or already_exists, meaning the same content
        // was placed first by someone else. Any other OS error propagates with the staging file
        // left behind.
        if (error.code() != win_error::file_exists && error.code() != win_error::already_exists)
            throw;
    }
    // Reached only when the object already existed, so the staging copy is redundant.
    delete_file(temp);
    return false;
}

} // namespace qv::Publish
