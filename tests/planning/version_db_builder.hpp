/*
 * Lists are JSON arrays of [name, SHA-256 hex of the content, byte size, optional time], and
 * write_zip stores named members as deflated zip entries. VersionDbBuilder gathers modules in
 * first-declared order, parts keyed by member path and exclusive groups through chained calls,
 * then write assembles metadata.json plus one list per part. content hands tests the exact bytes
 * whose hash and size the list declares.
 */
#pragma once

// Builds version file databases for tests: a real zip archive with
// "metadata.json" and one file list per module part, written with minizip.
// The content of every listed file is kept, so that tests can lay the files
// out on disk or in the download folder.

#include "platform/sha256_writer.hpp"
#include "platform/streams.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <minizip/zip.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace krt_test {

// Streams the bytes through a Sha256Writer whose output goes to a writer that discards them,
// keeping only the hex digest.
inline std::string sha256_of(const std::string& content) {
    qv::NullWriter discard;
    qv::Sha256Writer hasher(discard);
    hasher.write(content.data(), content.size());
    return hasher.hex_digest();
}

struct ListedFile {
    std::string name;
    std::string content;
    // The fourth element of an entry; 0 writes three elements.
    std::int64_t filetime = 0;
};

// Escapes only quotes and backslashes; names and hashes in these tests need nothing else.
inline std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// For example {"a", "xy", 0} gives ["a","<hash>",2], and a time of 5 appends ",5" before the
// closing bracket.
inline std::string file_list_json(const std::vector<ListedFile>& files) {
    std::string out = "[";
    for (const ListedFile& file : files) {
        // out starts as "[", so a size above 1 means an entry is already written and a comma is
        // needed.
        if (out.size() > 1)
            out += ",";
        out += "[" + json_string(file.name) + "," + json_string(sha256_of(file.content)) + "," +
               std::to_string(file.content.size());
        if (file.filetime != 0)
            out += "," + std::to_string(file.filetime);
        out += "]";
    }
    return out + "]";
}

// Writes an archive of the given members.
inline void write_zip(const std::filesystem::path& path,
                      const std::map<std::string, std::string>& members) {
    // APPEND_STATUS_CREATE starts a fresh archive at the path.
    zipFile zip = zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        throw std::runtime_error("cannot create " + path.string());
    for (const auto& [name, data] : members) {
        zip_fileinfo info{};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            // The archive is closed before throwing so the handle does not leak.
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + name);
        }
    }
    if (zipClose(zip, nullptr) != ZIP_OK)
        throw std::runtime_error("cannot close " + path.string());
}

class VersionDbBuilder {
public:
    VersionDbBuilder(std::string version, std::string timestamp)
        : version_(std::move(version)), timestamp_(std::move(timestamp)) {}

    // Declares a module the version offers, without any list.
    VersionDbBuilder& module(const std::string& id) {
        // Repeated declarations keep the first position, so metadata lists each module once in
        // declaration order.
        if (std::find(modules_.begin(), modules_.end(), id) == modules_.end())
            modules_.push_back(id);
        return *this;
    }

    VersionDbBuilder& part(const std::string& id, const std::string& part,
                           std::vector<ListedFile> files) {
        module(id);
        // Declaring the same part twice replaces its list.
        parts_["modules/" + id + "/" + part + ".json"] = std::move(files);
        return *this;
    }

    VersionDbBuilder& exclusive(std::vector<std::string> group) {
        groups_.push_back(std::move(group));
        return *this;
    }

    // The content that a part lists under a name.
    const std::string& content(const std::string& id, const std::string& part,
                               const std::string& name) const {
        // An unknown part or name throws out_of_range.
        for (const ListedFile& file : parts_.at("modules/" + id + "/" + part + ".json"))
            if (file.name == name)
                return file.content;
        throw std::out_of_range(name);
    }

    void write(const std::filesystem::path& path) const {
        std::map<std::string, std::string> members;
        std::string metadata = "{\"version\":" + json_string(version_) +
                               ",\"timestamp\":" + json_string(timestamp_) + ",\"modules\":[";
        for (std::size_t i = 0; i < modules_.size(); ++i)
            metadata += (i ? "," : "") + json_string(modules_[i]);
        // The launch entry is fixed to bin/game in every metadata written.
        metadata += "],\"launch\":\"bin/game\",\"exclusive_modules\":[";
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            metadata += g ? ",[" : "[";
            for (std::size_t i = 0; i < groups_[g].size(); ++i)
                metadata += (i ? "," : "") + json_string(groups_[g][i]);
            metadata += "]";
        }
        metadata += "]}";
        members["metadata.json"] = metadata;
        // Parts are written in member-path order, after metadata.json.
        for (const auto& [member, files] : parts_)
            members[member] = file_list_json(files);
        write_zip(path, members);
    }

private:
    std::string version_;
    std::string timestamp_;
    std::vector<std::string> modules_;
    std::vector<std::vector<std::string>> groups_;
    std::map<std::string, std::vector<ListedFile>> parts_;
};

} // namespace krt_test
