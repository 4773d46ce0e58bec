#include "engine/engine.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/sha256_writer.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

constexpr std::size_t hash_block_size = 262144;

} // namespace

bool Engine::check_file(const NativeString& path, std::uint64_t size, std::uint64_t& filetime,
                        const std::string& hash) {
    controller.sleep(0);
    std::uint64_t current_size = 0;
    std::uint64_t current_time = 0;
    if (!get_size_and_time(path, &current_size, &current_time))
        return false;
    if (current_size != size)
        return false;
    // Same size and the time at which the content last matched: trusted
    // without reading, which keeps verifying a large installation short.
    if (filetime != 0 && filetime == current_time)
        return true;
    if (!check_hash(path, hash))
        return false;
    filetime = current_time;
    return true;
}

bool Engine::check_hash(const NativeString& path, const std::string& hash) {
    // UserCancelled is no runtime_error and passes through.
    try {
        NullWriter discard;
        Sha256Writer hasher(discard);
        FileReader reader(path);
        ++hashed_files;
        unsigned char buffer[hash_block_size];
        for (;;) {
            controller.sleep(0);
            const std::uint64_t length = reader.read(buffer, sizeof buffer);
            if (length == 0)
                break;
            hasher.write(buffer, static_cast<std::size_t>(length));
        }
        return hasher.hex_digest() == hash;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace qv::Updater
