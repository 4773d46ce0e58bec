#pragma once

// The statements over the table downloaded that every way of filling the
// download folder shares.

namespace qv::Updater {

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
