#pragma once

// Writing a zip archive member by member, for the version file databases.

#include "platform/path.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qv::Publish {

class ZipWriter {
public:
    // Creates or truncates the archive. Throws FileOpenError.
    explicit ZipWriter(const NativeString& path);
    // An archive that was not closed is left incomplete; its owner deletes it.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds one deflated member. Every member carries the same fixed time, so
    // that equal content gives an equal archive and thus an equal object id.
    // Throws std::runtime_error.
    void add(const std::string& name, std::string_view data);
    // Writes the central directory. Throws std::runtime_error.
    void close();

private:
    struct Closer {
        void operator()(void* handle) const noexcept;
    };

    std::unique_ptr<void, Closer> handle_;
    NativeString path_;
};

} // namespace qv::Publish
