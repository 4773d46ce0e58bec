#pragma once

// An engine over a scratch installation whose plan (the table to_install)
// the test writes directly, with helpers to run the download phase and look
// at what it left in the download folder.

#include "download/download_tables.hpp"
#include "engine/engine_fixture.hpp"
#include "support/server_process.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace krt_test {

struct PlannedFile {
    std::string name;
    std::string content;
};

struct DownloadedRow {
    std::uint64_t size = 0;
    std::string hash;
    std::uint64_t time = 0;
};

// One record of a bulk reply: "BULK", the id, the little-endian length and
// the data.
inline std::string bulk_record(const std::string& id, const std::string& data) {
    std::string record = "BULK" + id;
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift = 0; shift < 32; shift += 8)
        record += static_cast<char>((length >> shift) & 0xff);
    return record + data;
}

// A gzip header followed by a deflate block of the reserved type 3, which
// zlib rejects at once.
inline std::string corrupt_gzip() {
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\x07 not deflate data";
}

class DownloadTest : public EngineTest {
protected:
    DownloadTest() {
        engine.open_database();
        engine.db.exec("CREATE TEMP TABLE to_install(  filename TEXT PRIMARY KEY NOT NULL,  filesize "
                       "INTEGER,  filehash CHAR(96),  module TEXT)");
    }

    // The end of the engine's log explains most failures.
    void TearDown() override {
        if (!HasFailure())
            return;
        const std::size_t shown = std::min<std::size_t>(controller.lines.size(), 40);
        for (std::size_t i = controller.lines.size() - shown; i < controller.lines.size(); ++i)
            std::cerr << "log: " << controller.lines[i];
    }

    void plan(const std::vector<PlannedFile>& files) {
        qv::Statement insert(engine.db, "INSERT OR REPLACE INTO to_install VALUES(?, ?, ?, 'test')");
        for (const PlannedFile& file : files) {
            insert.bind(file.name);
            insert.bind(static_cast<std::uint64_t>(file.content.size()));
            insert.bind(sha256_hex(file.content));
            insert.step();
            insert.reset();
        }
    }

    void plan_row(const std::string& name, std::uint64_t size, const std::string& hash) {
        qv::Statement insert(engine.db, "INSERT OR REPLACE INTO to_install VALUES(?, ?, ?, 'test')");
        insert.bind(name);
        insert.bind(size);
        insert.bind(hash);
        insert.step();
    }

    // Both halves of the download phase, as planning runs them.
    void download(bool move_installed = true) {
        engine.prepare_download(move_installed);
        engine.download_files("test");
    }

    std::map<std::string, DownloadedRow> downloaded() {
        std::map<std::string, DownloadedRow> rows;
        qv::Statement query(engine.db, "SELECT filename, filesize, filehash, filetime FROM downloaded");
        while (query.step()) {
            std::string name;
            DownloadedRow row;
            query.read(name);
            query.read(row.size);
            query.read(row.hash);
            query.read(row.time);
            rows[name] = row;
        }
        return rows;
    }

    std::filesystem::path in_downloads(const std::string& name) const { return at("_downloads/" + name); }

    // Every regular file below the download folder, by relative name.
    std::vector<std::string> files_in_downloads() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(at("_downloads")))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(at("_downloads")))
            if (entry.is_regular_file())
                names.push_back(std::filesystem::relative(entry.path(), at("_downloads")).generic_string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The rows of downloaded must describe the folder exactly.
    void expect_downloads(const std::vector<PlannedFile>& files) {
        const auto rows = downloaded();
        std::vector<std::string> expected;
        for (const PlannedFile& file : files) {
            expected.push_back(file.name);
            const auto row = rows.find(file.name);
            ASSERT_NE(row, rows.end()) << file.name;
            EXPECT_EQ(row->second.hash, sha256_hex(file.content)) << file.name;
            EXPECT_EQ(row->second.size, file.content.size()) << file.name;
            EXPECT_EQ(read_text_file(in_downloads(file.name)), file.content) << file.name;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in_downloads(), expected);
        EXPECT_EQ(rows.size(), files.size());
    }

    std::size_t count_logged(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : controller.lines)
            count += line.find(text) != std::string::npos;
        return count;
    }
};

// Files of distinct content, named "<prefix><n>.bin".
inline std::vector<PlannedFile> numbered_files(const std::string& prefix, std::size_t count, std::size_t size,
                                               unsigned seed = 1) {
    std::vector<PlannedFile> files;
    for (std::size_t i = 0; i < count; ++i)
        files.push_back({prefix + std::to_string(i) + ".bin", pattern_bytes(size, seed + static_cast<unsigned>(i))});
    return files;
}

} // namespace krt_test
