#pragma once

// The object that changes an installation. Its operations are grouped by
// concern across the engine's source files.

#include "engine/sqlite.hpp"
#include "metadata/config.hpp"
#include "metadata/file_info_parser.hpp"
#include "metadata/unzip.hpp"
#include "metadata/update_info.hpp"
#include "metadata/version_metadata.hpp"
#include "net/http_client.hpp"
#include "platform/path.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::Updater {

class Controller;
struct SetupCommand;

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

    // The version file database of the target version, open from
    // open_version_db to close_version_db (or the engine's end).
    void open_version_db(const NativeString& path);
    // False when the version has no such part; a list that cannot be parsed
    // throws.
    bool read_file_list(const std::string& module, const std::string& part,
                        const FileInfoParser::Callback& callback);
    void close_version_db();

    // Planning: the target state goes into the TEMP table target_files, and
    // what is missing or different from installed into to_install.
    void check_version();
    void adopt_version();
    void add_module(const std::string& id);
    void sync_modules();
    std::vector<std::string> list_installed_modules();
    // Feeds a prepared insert with the parameters module, filename, filesize,
    // filehash and, when with_time is set, the file's time on disk.
    void insert_module_files(const std::string& id, Statement& insert, bool with_time);
    void fill_target_files(const std::string& id);
    void fill_target_files();
    void create_to_install(bool include_unverified);
    // The plan of an update or a repair: target_files from the lists of every
    // installed module, and to_install.
    void plan_update();
    void install_module(const std::string& id);
    void register_module(const std::string& id);
    void update_installation(const std::string& branch, bool repair);
    void uninstall_excluded_modules(const std::string& id);
    void drop_plan_tables();

    // Applying the plan to the installation directory.
    void remove_obsolete_files();
    void install_new_files();

    // Verification answers the number of changed or missing files; "*"
    // uninstalls every module.
    std::int64_t verify_installed();
    void uninstall_module(const std::string& id);

    // The runtime installers shipped with the product, run after an update
    // or repair.
    void run_setups(bool repair);
    // Makes every built-in entry of setup exist with its current parameter
    // text, keeping the hash of its last run.
    void seed_setups();
    // Runs the rows of to_setup and records each run that gave an exit code.
    void run_pending_setups();
    // Appends the installer's arguments in text to command and sets the
    // codes its "?restart=" and "?ignore=" options name.
    void parse_setup_parameters(SetupCommand& command, const std::string& text);

    // Takes over the state of the older updater generation.
    void upgrade_database(const NativeString& old_database, const NativeString& old_cache);
    void import_selected_modules();
    void import_file_times(const NativeString& old_cache);
    void forget_old_updater_files();

    // The download folder "_downloads" and its table downloaded, which
    // lists the files lying there complete and verified.
    // Sets download_dir; a folder that has vanished starts again with an
    // empty table.
    void open_download_folder();
    void prepare_download(bool move_installed);
    // Throws when files are still missing at the end.
    void download_files(const std::string& label);
    // Makes the file's directories in the download folder and counts them.
    NativeString download_path(const std::string& filename);
    void release_download_path(const std::string& filename);
    // Records a file that lies complete in the download folder, with the
    // size and time the file system reports now.
    void record_download(Statement& insert, const std::string& filename, const std::string& hash);
    // The network passes over to_download.
    void bulk_download();
    void normal_download();
    // One bulk pass against one server; false when the server failed it.
    bool bulk_download_from(const std::string& server);
    class BulkStore;

    // Fetching one object into path, verified by size and hash while it
    // streams. download_object tries every download server from the first
    // and throws when none delivers; download_object_from asks one server
    // and answers false when it fails, leaving no file.
    bool download_object(const std::string& hash, const NativeString& path, std::uint64_t size);
    bool download_object_from(const std::string& server, const std::string& hash,
                              const NativeString& path, std::uint64_t size);

    // Reuse of files already on this computer, between planning the
    // download and fetching anything.
    void find_downloaded_files(bool move_installed);
    void verify_leftover_downloads();
    void link_installed_to_downloads();
    void move_installed_to_downloads();
    // Empty when there is no usable local source.
    NativeString read_local_source();
    void copy_from_local_source(const NativeString& source);
    bool local_copy(const NativeString& source, const std::string& filename, const std::string& filehash,
                    std::uint64_t filesize);

    // The version catalogue: fetched from the update servers into the
    // cache path, or read from a file already there. Fills update_info and
    // the download servers.
    const UpdateInfo& fetch_update_info(const NativeString& cache_path, const std::string& branch);
    void load_update_info(const NativeString& path);

    Controller& controller;
    HttpClient http_client;
    NativeString install_dir;
    Config config;
    std::string source_tag;
    qv::SQLite3 db;
    NativeString download_dir;
    qv::UnzipFile version_db;
    VersionInfo version_info;
    // Empty until the first backup of this process.
    NativeString backup_dir;
    std::string variant;
    // Base URLs of the catalogue; the entry point appends the defaults.
    std::vector<std::string> update_servers;
    UpdateInfo update_info;
    // Base URLs of the object servers, in the shuffled order of the last
    // catalogue read.
    std::vector<std::string> download_servers;
    DirectoryRefs installed_dirs;
    DirectoryRefs download_dirs;
    bool restart_required = false;
    // Files opened for hashing, so that trusting a file without reading it
    // can be observed.
    std::uint64_t hashed_files = 0;
};

} // namespace qv::Updater
