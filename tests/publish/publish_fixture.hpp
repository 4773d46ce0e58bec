#pragma once

// A product tree, a repository and the means to read back what was
// published the way the updater does: objects through decompression and
// hashing, the file database through the zip and file-list readers.

#include "metadata/file_info_parser.hpp"
#include "metadata/json.hpp"
#include "metadata/version_metadata.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"
#include "tools/krt_publish/publish.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace krt_test {

// Deterministic data that does not compress.
std::string random_bytes(std::size_t size, unsigned seed);
// Text that compresses well.
std::string text_lines(std::size_t size, const std::string& word);


struct DecodedObject {
    std::string content;
    std::string hash; // of the decoded content
};
// The object file as the updater takes it in: gzip or plain, decided by the
// first two bytes.
DecodedObject decode_object(const std::filesystem::path& file);

class PublishFixture : public testing::Test {
public:
    std::filesystem::path source() const { return dir.path() / "source"; }
    std::filesystem::path repo() const { return dir.path() / "repo"; }
    std::filesystem::path catalogue() const { return repo() / "versions" / "release"; }

    // A file of the product tree: module/part/name.
    void put(const std::string& relative, const std::string& content);
    qv::Publish::PublishOptions options(const std::string& version, const std::string& timestamp) const;

    std::filesystem::path object_file(const std::string& id) const;
    // Every object file, by name.
    std::map<std::string, std::filesystem::path> object_files() const;

    qv::Updater::JsonTree read_catalogue() const;

    // The file database as the updater opens it.
    struct Database {
        qv::Updater::VersionInfo info;
        // "module/part" -> entries; parts that are missing are absent.
        std::map<std::string, std::vector<qv::Updater::FileInfoParser::Info>> lists;
    };
    Database read_database(const std::string& id, std::uint64_t size, const std::vector<std::string>& parts);

    TempDir dir;
};

} // namespace krt_test
