#pragma once

// The object that changes an installation. Its operations are grouped by
// concern across the engine's source files.

#include "engine/sqlite.hpp"
#include "metadata/config.hpp"
#include "net/http_client.hpp"
#include "platform/path.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::Updater {

class Controller;

// Directory name with its trailing "/" -> number of tracked files anywhere
// below it. Directories not listed are never removed by the engine.
using DirectoryRefs = std::map<std::string, std::int32_t>;

class Engine {
public:
    explicit Engine(Controller& controller);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Installation directory and its configuration files.
    void set_base_dir(const NativeString& directory);
    bool load_config();
    void save_config();
    void set_lang_and_arch(const std::string& lang, const std::string& arch);

    // Install database.
    void open_database();
    void cleanup_database();

    // File checks. check_file trusts a file whose size and recorded time
    // (0 for none) still match, and otherwise hashes it, refreshing filetime
    // on a match. Both answer false for unreadable files; only a
    // cancellation passes through.
    bool check_file(const NativeString& path, std::uint64_t size, std::uint64_t& filetime,
                    const std::string& hash);
    bool check_hash(const NativeString& path, const std::string& hash);

    // Directory reference tables; names are relative, in UTF-8.
    void add_directory_refs(DirectoryRefs& table, const std::string& directory);
    void release_directory_refs(DirectoryRefs& table, const std::string& directory,
                                const NativeString& base);
    void load_directory_refs(DirectoryRefs& table, const std::string& table_name);

    // Directories and backups inside the installation.
    void make_parent_directories(const NativeString& base, const std::string& directory, bool back_up);
    void backup_file(const std::string& name);
    NativeString new_backup_directory();

    // Bodies of the SQL functions the database calls back into; the
    // wrappers registered by open_database keep every exception away from
    // SQLite.
    void delete_installed(const std::string& filename, std::uint64_t filesize,
                          const std::string& filehash, std::uint64_t filetime);
    // The file time when the downloaded copy passes, 0 when not. Throws
    // UserCancelled.
    std::uint64_t valid_download(const std::string& filename, std::uint64_t filesize,
                                 const std::string& filehash, std::uint64_t filetime);
    void delete_download(const std::string& filename);

    Controller& controller;
    HttpClient http_client;
    NativeString install_dir;
    Config config;
    std::string source_tag;
    qv::SQLite3 db;
    NativeString download_dir;
    // Empty until the first backup of this process.
    NativeString backup_dir;
    std::string variant;
    // Base URLs of the catalogue; the entry point appends the defaults.
    std::vector<std::string> update_servers;
    DirectoryRefs installed_dirs;
    DirectoryRefs download_dirs;
    bool restart_required = false;
    // Files opened for hashing, so that trusting a file without reading it
    // can be observed.
    std::uint64_t hashed_files = 0;
};

} // namespace qv::Updater
