/*
 * Stamps a version into an executable by reading the whole file into memory, overwriting every
 * valid version block in it, and writing the result back through a temporary file. Candidates are
 * found by the block's magic bytes, and only those that version_block::read accepts are replaced;
 * a file with no such block throws before anything is written.
 */
#include "tools/krt_publish/set_version.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/version_block.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace qv::Publish {

namespace {

std::string read_whole_file(const NativeString& path) {
    FileReader reader(path);
    std::string content;
    char buffer[65536];
    while (const auto got = reader.read(buffer, sizeof buffer))
        content.append(buffer, got);
    return content;
}

std::size_t rewrite_blocks(std::string& content, PackedVersion version) {
    const auto magic = version_block::magic();
    const auto block = version_block::make(magic, version);
    std::size_t rewritten = 0;
    auto at = content.begin();
    for (;;) {
        at = std::search(at, content.end(), magic.begin(), magic.end(),
                         [](char byte, unsigned char expected) {
                             // Compared as unsigned bytes, since char may be signed and magic
                             // bytes above 0x7F would otherwise never match.
                             return static_cast<unsigned char>(byte) == expected;
                         });
        // Also ends the loop when the magic is absent: search returns end, leaving 0 bytes.
        if (content.end() - at < static_cast<std::ptrdiff_t>(version_block::size))
            return rewritten;
        std::uint64_t ignored = 0;
        if (version_block::read(reinterpret_cast<const unsigned char*>(&*at), ignored)) {
            std::copy(block.begin(), block.end(), at);
            ++rewritten;
            at += version_block::size;
        } else {
            // An invalid candidate moves on by one byte only, so a real block starting inside it
            // is still found.
            ++at;
        }
    }
}

} // namespace

std::size_t set_file_version(const NativeString& path, PackedVersion version) {
    std::string content = read_whole_file(path);
    const std::size_t rewritten = rewrite_blocks(content, version);
    if (rewritten == 0)
        throw std::runtime_error(to_utf8(path) + " carries no version block");

    // Written beside the file and moved over it, so that a failure leaves the
    // old file whole; the writer gives an executable its execute bits again.
    const NativeString temporary = path + QV_T(".krt_new");
    FileWriter writer(temporary, FileWriter::none);
    writer.write(content.data(), content.size());
    writer.close();
    replace_file(temporary, path);
    return rewritten;
}

} // namespace qv::Publish
