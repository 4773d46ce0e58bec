/*
 * Fills the download folder from files already on this computer before anything is fetched. The
 * sources are leftovers of an interrupted run, installed files with the needed hash (linked or
 * copied, or moved out), and a directory named on the first line of krt_local_source.txt.
 * find_downloaded_files runs these steps in a fixed order, and after each one delete_obtained_sql
 * drops from to_download what downloaded now holds, so every later step sees only the files still
 * missing. Each step walks to_download in one transaction and writes a row only after the content
 * is confirmed. A failed link, move or copy gives back its directory counts through
 * release_download_path.
 */
#include "download/download_tables.hpp"
#include "engine/engine.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>
#include <optional>
#include <string_view>

namespace qv::Updater {

namespace {

// The most bytes read_file is asked to take from krt_local_source.txt; only its first line is
// used.
constexpr std::size_t local_source_limit = 65536;

} // namespace

// Each step takes the files it finds out of to_download, so a file is
// obtained by the first step that finds it.
void Engine::find_downloaded_files(bool move_installed) {
    controller.start_stage("Searching for already downloaded files...", true, 0, false);
    verify_leftover_downloads();
    // Without this, the join in link_installed_to_downloads would link again a leftover that was
    // just verified and recorded.
    db.exec(delete_obtained_sql);
    link_installed_to_downloads();
    db.exec(delete_obtained_sql);
    if (move_installed) {
        move_installed_to_downloads();
        db.exec(delete_obtained_sql);
    }
    // The local source comes last, so it only copies what no file on this computer could supply.
    const NativeString source = read_local_source();
    if (!source.empty()) {
        copy_from_local_source(source);
        db.exec(delete_obtained_sql);
    }
}

// Files of an interrupted run that never got their row.
void Engine::verify_leftover_downloads() {
    Statement rows(db, "SELECT * FROM to_download");
    Statement insert(db, insert_downloaded_sql);
    Transaction transaction(db, true);
    while (rows.step()) {
        controller.sleep(0);
        const DownloadRow row = read_download_row(rows);
        const NativeString path = join_path(download_dir, row.filename);
        std::uint64_t size = 0;
        std::uint64_t time = 0;
        // A file absent from the download folder is skipped and stays in to_download for the later
        // steps.
        if (!get_size_and_time(path, &size, &time))
            continue;
        // The size is compared first, so a partial file is deleted without being hashed.
        if (size == row.filesize && check_hash(path, row.filehash)) {
            // Counts the file's directories in download_dirs so they can be released as the file
            // leaves the download folder.
            add_directory_refs(download_dirs, parent_path(row.filename));
            insert.bind(row.filename);
            insert.bind(size);
            insert.bind(row.filehash);
            // The time comes from the file system and is never null here, so delete_obtained_sql
            // removes the file from to_download.
            insert.bind(time);
            insert.step();
            insert.reset();
        } else {
            // A wrong or partial file is removed so that a later step can write this path afresh.
            delete_file(path);
        }
    }
    transaction.commit();
}

// An installed file whose content was confirmed stands for the needed one;
// it is not hashed again.
void Engine::link_installed_to_downloads() {
    // The filetime condition keeps only installed rows that verification confirmed. GROUP BY gives
    // one row per needed name, so two installed copies with the same hash (say a.dll and b/a.dll)
    // still yield a single link.
    Statement rows(db, "SELECT installed.filename, to_download.filename, to_download.filehash FROM  "
                       "to_download INNER JOIN installed ON to_download.filehash = installed.filehash  "
                       "WHERE installed.filetime IS NOT NULL GROUP BY to_download.filename");
    Statement insert(db, insert_downloaded_sql);
    Transaction transaction(db, true);
    while (rows.step()) {
        controller.sleep(0);
        std::string installed_name;
        std::string needed_name;
        std::string hash;
        rows.read(installed_name);
        rows.read(needed_name);
        rows.read(hash);
        controller.log_info("LINK_TO_DOWNLOADS: %s", installed_name.c_str());
        const NativeString source = join_path(install_dir, installed_name);
        const NativeString target = download_path(needed_name);
        try {
            hardlink_or_copy(source, target);
        } catch (const std::runtime_error& error) {
            controller.log_error("hardlink_or_copy failed: %s", error.what());
            // The needed file stays in to_download, so the later steps can still supply it.
            release_download_path(needed_name);
            continue;
        }
        record_download(insert, needed_name, hash);
    }
    transaction.commit();
}

// A file that already lies in its place with the needed content leaves the
// installation for a while; the install step moves it back.
void Engine::move_installed_to_downloads() {
    Statement rows(db, "SELECT * FROM to_download");
    Statement insert(db, insert_downloaded_sql);
    Transaction transaction(db, true);
    MoveBatch moves; // synced before the transaction commits
    while (rows.step()) {
        controller.sleep(0);
        const DownloadRow row = read_download_row(rows);
        const NativeString source = join_path(install_dir, row.filename);
        std::uint64_t size = 0;
        // A file that is missing, has the wrong size or fails the hash stays installed where it
        // is.
        if (!get_size_and_time(source, &size, nullptr) || size != row.filesize ||
            !check_hash(source, row.filehash))
            continue;
        controller.log_info("MOVE_TO_DOWNLOADS: %s", row.filename.c_str());
        const NativeString target = download_path(row.filename);
        try {
            moves.move(source, target);
        } catch (const std::runtime_error& error) {
            controller.log_error("move_file failed: %s", error.what());
            // The source was not moved, so the file remains installed and still in to_download.
            release_download_path(row.filename);
            continue;
        }
        record_download(insert, row.filename, row.filehash);
    }
    moves.sync();
    transaction.commit();
}

// Reads only the first line of the file and strips a UTF-8 byte order mark. A missing or
// unopenable file, or a line that is not a directory, gives an empty result, which means no local
// source.
NativeString Engine::read_local_source() {
    const NativeString path = join_path(install_dir, QV_T("krt_local_source.txt"));
    if (!is_regular_file(path))
        return {};
    std::string text;
    try {
        text = read_file(path, local_source_limit);
    } catch (const FileOpenError&) {
        return {};
    }
    // Converting the whole text first rejects a file that is not UTF-8.
    from_utf8(text);
    std::string_view line = text;
    // When there is no line break, find returns npos and substr keeps the whole text; cutting at
    // "\r" first handles both CRLF and LF endings.
    line = line.substr(0, line.find('\r'));
    line = line.substr(0, line.find('\n'));
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (line.substr(0, byte_order_mark.size()) == byte_order_mark)
        line.remove_prefix(byte_order_mark.size());
    const NativeString source = from_utf8(line);
    if (is_directory(source))
        return source;
    controller.log_error("Invalid local source: %s", std::string(line).c_str());
    return {};
}

void Engine::copy_from_local_source(const NativeString& source) {
    // The byte total sizes the progress stage, which then advances by each copied file's filesize.
    const auto [files, bytes] = count_to_download(db);
    const std::string source_utf8 = to_utf8(source);
    controller.log_info("Local source: %s", source_utf8.c_str());
    controller.log_info("To copy from local: %lld bytes in %lld files", static_cast<long long>(bytes),
                        static_cast<long long>(files));
    controller.start_stage("Copying files from " + source_utf8, true, static_cast<std::uint64_t>(bytes), true);

    Statement rows(db, "SELECT * FROM to_download");
    Statement insert(db, insert_downloaded_sql);
    Transaction transaction(db, true);
    std::uint64_t copied_files = 0;
    std::uint64_t copied_bytes = 0;
    while (rows.step()) {
        controller.sleep(0);
        const DownloadRow row = read_download_row(rows);
        // When the copy fails, the row is not recorded and the file stays in to_download.
        if (!local_copy(join_path(source, row.filename), row.filename, row.filehash, row.filesize))
            continue;
        record_download(insert, row.filename, row.filehash);
        controller.add_progress(row.filesize);
        ++copied_files;
        copied_bytes += row.filesize;
    }
    transaction.commit();
    controller.log_info("Copied %lld bytes in %lld files", static_cast<long long>(copied_bytes),
                        static_cast<long long>(copied_files));
}

bool Engine::local_copy(const NativeString& source, const std::string& filename, const std::string& filehash,
                        std::uint64_t filesize) {
    // A missing source file, or one that is not a regular file, is simply not available and gets
    // no log line.
    if (!is_regular_file(source))
        return false;
    // Held open until the copy is made, so that nobody writes the file
    // between hashing and copying.
    std::optional<FileReader> hold;
    try {
        hold.emplace(source);
    } catch (const FileOpenError&) {
        return false;
    }
    std::uint64_t size = 0;
    // This check runs while hold keeps the file open. The size is compared before the costlier
    // hash.
    if (!get_size_and_time(source, &size, nullptr) || size != filesize || !check_hash(source, filehash))
        return false;
    controller.log_info("LOCAL_COPY: %s", filename.c_str());
    const NativeString target = download_path(filename);
    try {
        copy_file(source, target);
    } catch (const std::runtime_error& error) {
        controller.log_error("copy_file failed: %s", error.what());
        // Gives back the directories that download_path counted for the target.
        release_download_path(filename);
        return false;
    }
    return true;
}

} // namespace qv::Updater
