#pragma once

// The statements over the table downloaded that every way of filling the
// download folder shares, and the rows of to_download they work through.

#include "engine/sqlite.hpp"

#include <cstdint>
#include <string>

namespace qv::Updater {

struct DownloadRow {
    std::string filename;
    std::string filehash;
    std::uint64_t filesize = 0;
};

// How many files to_download holds, and their bytes.
struct DownloadTotals {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

inline DownloadTotals count_to_download(SQLite3& db) {
    DownloadTotals totals;
    Statement count(db, "SELECT COUNT(), SUM(filesize) FROM to_download");
    count.step();
    count.read(totals.files);
    count.read(totals.bytes);
    return totals;
}

// One row of "SELECT * FROM to_download".
inline DownloadRow read_download_row(Statement& rows) {
    DownloadRow row;
    rows.read(row.filename);
    rows.read(row.filehash);
    rows.read(row.filesize);
    return row;
}

inline constexpr const char* create_downloaded_sql =
    "CREATE TABLE IF NOT EXISTS downloaded(  filename TEXT PRIMARY KEY NOT NULL,  filesize INTEGER,  "
    "filehash CHAR(96),  filetime INTEGER)";

// A row is written only after the content was checked; size and time come
// from the file system.
inline constexpr const char* insert_downloaded_sql =
    "INSERT OR REPLACE INTO downloaded(filename, filesize, filehash, filetime) VALUES(?, ?, ?, ?)";

// Takes out of to_download what has been obtained meanwhile; runs after each
// step that fills the download folder.
inline constexpr const char* delete_obtained_sql =
    "DELETE FROM to_download WHERE filename IN (SELECT filename FROM downloaded WHERE filetime IS NOT "
    "NULL)";

} // namespace qv::Updater
