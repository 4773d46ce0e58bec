/*
 * Publishes one version of a set of module folders to one branch of a repository. publish
 * validates the options and module names, loads and checks the branch's catalogue, and scans every
 * source name before anything is written. It then stores each file as an object, packs the file
 * lists and metadata into a database zip that is stored as an object too, optionally stores an
 * updater build, and finally replaces the catalogue through a staging file. The new catalogue
 * copies the existing tree and replaces or appends only the keys this version touches. Objects
 * stored before a later failure stay in the repository, and the catalogue is replaced only at the
 * very end.
 */
#include "tools/krt_publish/publish.hpp"

#include "metadata/file_info_parser.hpp"
#include "metadata/json.hpp"
#include "metadata/version_metadata.hpp"
#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "platform/system.hpp"
#include "tools/krt_publish/json_writer.hpp"
#include "tools/krt_publish/object_store.hpp"
#include "tools/krt_publish/zip_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

namespace qv::Publish {

namespace fs = std::filesystem;
using Updater::JsonError;
using Updater::JsonTree;

namespace {

// The catalogue says which build is the updater's own for this architecture.
constexpr const char* updater_arch = "x86_64";

// to_utf8 signals a name that cannot convert with std::range_error; that error becomes a
// PublishError naming the path in its native narrow form.
std::string utf8_name(const fs::path& path) {
    try {
        return to_utf8(path.native());
    } catch (const std::range_error&) {
        throw PublishError(path.string() + ": the name is not valid UTF-8");
    }
}

// It uses the same conversion, so showing a path whose name is not valid UTF-8 throws PublishError
// as well.
std::string display(const NativeString& path) { return utf8_name(fs::path(path)); }

// --- options ---------------------------------------------------------------

void require(bool condition, const std::string& message) {
    if (!condition)
        throw PublishError(message);
}

// Branch names end up in URLs and file names; they keep to characters that
// need no escaping in either.
bool is_plain_name(const std::string& name) {
    // Empty names and a leading '.' are refused, which rules out "." and "..". For example,
    // "beta-2" passes, while ".beta" and "beta/x" do not.
    if (name.empty() || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// A module name is a folder name, a member name of the database and an
// element of the comma-separated list that the updater sends to the server.
bool is_module_name(const std::string& name) {
    // On top of the updater's own rule it bans '/', so a module stays one folder level deep, and
    // ',', which would split the list.
    return Updater::is_safe_relative_name(name) && name.find_first_of("/,") == std::string::npos;
}

void check_options(const PublishOptions& options) {
    require(!options.source.empty(), "No source folder given");
    require(!options.repo.empty(), "No repository folder given");
    require(is_plain_name(options.branch),
            "Branch name \"" + options.branch + "\" must be letters, digits, '.', '_' and '-' (not first '.')");
    require(!options.version.empty(), "No version given");
    require(!options.timestamp.empty(), "No timestamp given");
    require(Updater::is_safe_relative_name(options.launch),
            "Launch path \"" + options.launch + "\" must be a relative name inside the installation");
    for (const std::string& url : options.download_urls)
        require(!url.empty() && url.back() == '/',
                "Download URL \"" + url + "\" must end with '/': object paths are appended to it directly");
    for (const auto& limit : {options.bulk.max_file_size, options.bulk.max_request_files, options.bulk.max_request_bytes})
        require(!limit || *limit >= 0, "Bulk limits cannot be negative");
    // Both or neither: a file without a version, or a version without a file, is refused.
    require(options.updater.empty() == options.updater_version.empty(),
            "An updater build needs both its file and its version");
    if (!options.updater_version.empty()) {
        try {
            // Only whether the version parses is checked here; the parsed value is not kept.
            parse_version(options.updater_version);
        } catch (const std::invalid_argument& error) {
            throw PublishError(std::string("Updater version: ") + error.what());
        }
    }
}

void check_modules(const std::vector<std::string>& modules, const std::vector<std::vector<std::string>>& groups) {
    require(!modules.empty(), "No modules to publish");
    std::set<std::string> known;
    for (const std::string& module : modules) {
        require(is_module_name(module), "\"" + module + "\" cannot be a module name");
        // insert returns false in second for a name already in the set, which is how duplicates
        // are found.
        require(known.insert(module).second, "Module " + module + " is listed twice");
    }
    for (const auto& group : groups) {
        require(!group.empty(), "An exclusive group is empty");
        for (const std::string& module : group)
            require(known.count(module) != 0, "Exclusive group names " + module + ", which is not published");
    }
}

// --- source ----------------------------------------------------------------

bool is_part_name(const std::string& name) {
    if (name == "common")
        return true;
    // Accepted are "common" or a prefix followed by at least one character, so "arch_x86_64"
    // passes and a bare "arch_" fails the size test.
    for (const std::string prefix : {"arch_", "lang_"})
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

std::string relative_name(const fs::path& path, const fs::path& folder) {
    try {
        // generic_string uses '/' as the separator on every platform, so sub\a.txt on Windows
        // becomes sub/a.txt, the form the updater checks and lists.
        return to_utf8(path.lexically_relative(folder).generic_string<NativeChar>());
    } catch (const std::range_error&) {
        throw PublishError(path.string() + ": the name is not valid UTF-8");
    }
}

std::vector<SourceFile> scan_part(const fs::path& folder) {
    std::vector<SourceFile> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // Links are refused rather than followed: what a link points at may
        // change, or lie outside the source.
        const fs::file_status status = entry.symlink_status();
        // Directories are only walked, and their entries come later in the iteration. A link to a
        // directory has a link status, not a directory status, so it falls through to the
        // regular-file test below and is refused.
        if (fs::is_directory(status))
            continue;
        std::string name = relative_name(entry.path(), folder);
        if (!fs::is_regular_file(status))
            throw PublishError(display(entry.path().native()) + " is not a regular file");
        if (!Updater::is_safe_relative_name(name))
            throw PublishError(display(entry.path().native()) + ": the updater refuses the name \"" + name + "\"");
        files.push_back({std::move(name), entry.path().native()});
    }
    // Sorting by the UTF-8 name makes the list independent of the directory iteration order, so
    // the same source always yields the same file list.
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
    return files;
}

// --- database --------------------------------------------------------------

struct ListedFile {
    std::string name;
    std::string id;
    std::uint64_t size;
};

// Each entry is a compact three-element array of name, object id and content size.
std::string file_list_json(const std::vector<ListedFile>& files) {
    JsonWriter out(false);
    out.begin_array();
    for (const ListedFile& file : files) {
        out.begin_array();
        out.string(file.name);
        out.string(file.id);
        out.integer(static_cast<std::int64_t>(file.size));
        out.end_array();
    }
    out.end_array();
    return out.text();
}

std::string metadata_json(const PublishOptions& options, const std::vector<std::string>& modules) {
    JsonWriter out(true);
    out.begin_object();
    out.key("version");
    out.string(options.version);
    out.key("timestamp");
    out.string(options.timestamp);
    out.key("modules");
    out.begin_array();
    // Modules appear in the order publish resolved them, which is sorted when they come from the
    // source folders.
    for (const std::string& module : modules)
        out.string(module);
    out.end_array();
    out.key("launch");
    out.string(options.launch);
    out.key("exclusive_modules");
    out.begin_array();
    for (const auto& group : options.exclusive_modules) {
        out.begin_array();
        for (const std::string& module : group)
            out.string(module);
        out.end_array();
    }
    out.end_array();
    out.end_object();
    return out.text();
}

// --- catalogue -------------------------------------------------------------

JsonTree load_catalogue(const NativeString& path) {
    // A missing catalogue means a new branch, and the null tree makes update_catalogue start from
    // an empty object.
    if (!path_exists(path))
        return nullptr;
    require(is_regular_file(path), display(path) + " is not a file");
    // Reading one byte more than the limit lets the size test below tell a file exactly at the
    // limit from a longer one.
    const std::string text = read_file(path, catalogue_limit + 1);
    require(text.size() <= catalogue_limit,
            display(path) + " is larger than " + std::to_string(catalogue_limit) + " bytes, more than the updater reads");
    JsonTree tree;
    try {
        tree = Updater::parse_json(text);
    } catch (const JsonError& error) {
        throw PublishError(display(path) + ": " + error.what());
    }
    // Any other JSON value at the top, such as a list, is refused, because every lookup below
    // expects an object.
    require(YAJL_IS_OBJECT(tree.get()), display(path) + " is not a JSON object");
    return tree;
}

void write_string_list(JsonWriter& out, const std::vector<std::string>& list) {
    out.begin_array();
    for (const std::string& text : list)
        out.string(text);
    out.end_array();
}

// The updater entry has the form {"version": v, "x86_64": [id, size]}, with the architecture key
// taken from updater_arch.
void write_updater(JsonWriter& out, const CatalogueChange& change) {
    out.begin_object();
    out.key("version");
    out.string(change.updater_version);
    out.key(updater_arch);
    out.begin_array();
    out.string(change.updater_id);
    out.integer(static_cast<std::int64_t>(change.updater_size));
    out.end_array();
    out.end_object();
}

bool has_limits(const BulkLimits& limits) {
    // At least one given limit is needed before "bulk" is written or rewritten.
    return limits.max_file_size || limits.max_request_files || limits.max_request_bytes;
}

// The existing limits with the given ones replacing or joining them.
void write_bulk(JsonWriter& out, yajl_val existing, const BulkLimits& limits) {
    const std::pair<const char*, std::optional<std::int64_t>> given[] = {
        {"max_file_size", limits.max_file_size},
        {"max_request_files", limits.max_request_files},
        {"max_request_bytes", limits.max_request_bytes},
    };
    std::set<std::string> written;
    out.begin_object();
    // Existing keys keep their order. A key matching a given limit takes the new value, and all
    // others, including unknown keys and limits not given now, are copied. Example:
    // {"max_file_size":10,"x":1} with max_request_files 5 gives
    // {"max_file_size":10,"x":1,"max_request_files":5}.
    if (YAJL_IS_OBJECT(existing)) {
        for (std::size_t i = 0; i < existing->u.object.len; ++i) {
            const std::string key = existing->u.object.keys[i];
            out.key(key);
            const auto replacement = std::find_if(std::begin(given), std::end(given),
                                                  [&](const auto& limit) { return key == limit.first && limit.second; });
            if (replacement != std::end(given))
                out.integer(*replacement->second);
            else
                out.node(existing->u.object.values[i]);
            written.insert(key);
        }
    }
    // Given limits that the existing object lacked are appended after its keys, in the fixed order
    // of given.
    for (const auto& [key, value] : given) {
        if (value && written.count(key) == 0) {
            out.key(key);
            out.integer(*value);
        }
    }
    out.end_object();
}

// Entries are written in format 2, and changelog_url appears only when one was given.
void write_version_entry(JsonWriter& out, const CatalogueChange& change) {
    out.begin_object();
    out.key("format");
    out.integer(2);
    out.key("version");
    out.string(change.version);
    out.key("timestamp");
    out.string(change.timestamp);
    out.key("database_id");
    out.string(change.database_id);
    out.key("database_size");
    out.integer(static_cast<std::int64_t>(change.database_size));
    if (!change.changelog_url.empty()) {
        out.key("changelog_url");
        out.string(change.changelog_url);
    }
    out.end_object();
}

// A scratch folder inside the repository, so that finished files are moved
// into place on the same volume. It goes when empty.
class StagingFolder {
public:
    explicit StagingFolder(const NativeString& path) : path_(path) { create_directories(path); }
    // Errors are swallowed because a destructor that throws while an exception is unwinding would
    // end the program.
    ~StagingFolder() {
        try {
            remove_directory(path_);
        } catch (const std::exception&) {
            // Left behind by a failure of another process; harmless.
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    NativeString file(const char* name) const { return join_path(path_, from_utf8(name)); }

private:
    NativeString path_;
};

// Deletes a scratch file however the scope ends.
class ScratchFile {
public:
    explicit ScratchFile(NativeString path) : path_(std::move(path)) {}
    // Deleting the file here also covers the path through an exception thrown by ZipWriter or
    // store_file.
    ~ScratchFile() {
        try {
            delete_file(path_);
        } catch (const std::exception&) {
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const NativeString& path() const { return path_; }

private:
    NativeString path_;
};

StoredObject store_database(ObjectStore& store, const StagingFolder& staging, const PublishOptions& options,
                            const std::vector<std::string>& modules,
                            const std::vector<std::pair<std::string, std::vector<ListedFile>>>& lists) {
    // zip is declared before writer, so the writer is destroyed first and the scratch file is
    // deleted only after it.
    const ScratchFile zip(staging.file("database.zip"));
    ZipWriter writer(zip.path());
    writer.add("metadata.json", metadata_json(options, modules));
    for (const auto& [member, files] : lists)
        writer.add(member, file_list_json(files));
    // The zip is closed before it is stored, so the hash and the copy cover the finished archive.
    writer.close();
    return store.store_file(zip.path());
}

// The whole text is written and closed under a staging name first, so the catalogue path only ever
// receives a complete file.
void write_catalogue(const StagingFolder& staging, const NativeString& path, const std::string& text) {
    const NativeString temp = staging.file("catalogue.tmp");
    {
        FileWriter file(temp, FileWriter::none);
        file.write(text.data(), text.size());
        file.close();
    }
    replace_file(temp, path);
}

} // namespace

std::vector<std::string> module_folders(const NativeString& source) {
    // Every entry of the source folder must be a real folder, not a link, and the module names
    // come back sorted.
    require(is_directory(source), "Source folder " + display(source) + " does not exist");
    std::vector<std::string> modules;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(source))) {
        require(fs::is_directory(entry.symlink_status()), display(entry.path().native()) + " is not a module folder");
        modules.push_back(utf8_name(entry.path().filename()));
    }
    std::sort(modules.begin(), modules.end());
    return modules;
}

std::vector<SourceModule> scan_source(const NativeString& source, const std::vector<std::string>& modules) {
    std::vector<SourceModule> result;
    for (const std::string& module : modules) {
        // The module name goes back to the native form to build the path; links are refused just
        // as in module_folders.
        const fs::path folder = fs::path(source) / fs::path(from_utf8(module));
        require(fs::is_directory(fs::symlink_status(folder)),
                "Module " + module + " has no folder in " + display(source));
        SourceModule scanned{module, {}};
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string part = utf8_name(entry.path().filename());
            // Every entry of a module folder must be a part folder; a stray file or an unknown
            // name stops the publish.
            require(fs::is_directory(entry.symlink_status()) && is_part_name(part),
                    display(entry.path().native()) + " is not a part folder (common, arch_<arch> or lang_<lang>)");
            scanned.parts.push_back({part, scan_part(entry.path())});
        }
        // Parts are sorted by name, so "arch_…" comes before "common" and "common" before
        // "lang_…", independent of the iteration order.
        std::sort(scanned.parts.begin(), scanned.parts.end(),
                  [](const SourcePart& a, const SourcePart& b) { return a.part < b.part; });
        result.push_back(std::move(scanned));
    }
    return result;
}

void check_catalogue(yajl_val catalogue, const CatalogueChange& change, const std::string& branch) {
    // A branch needs download URLs, either given now or already stored under "download_url" in its
    // catalogue.
    require(!change.download_urls.empty() || Updater::get_optional(catalogue, "download_url"),
            "Branch " + branch + " has no catalogue yet: give its download URLs");
    const yajl_val versions = Updater::get_optional(catalogue, "versions2");
    if (!versions)
        return;
    require(YAJL_IS_ARRAY(versions), "The catalogue's \"versions2\" is not a list");
    const std::size_t count = Updater::array_length(versions);
    for (std::size_t i = 0; i < count; ++i) {
        const yajl_val version = Updater::get_optional(Updater::array_element(versions, i), "version", yajl_t_string);
        // Entries without a string version are skipped, and any entry with the same version text
        // refuses the publish.
        require(!version || change.version != YAJL_GET_STRING(version),
                "Version " + change.version + " is already published on branch " + branch);
    }
    if (count == 0)
        return;
    // Clients update only to a timestamp greater than their own, byte by
    // byte, and take the last entry as the newest.
    const yajl_val newest = Updater::get_optional(Updater::array_element(versions, count - 1), "timestamp", yajl_t_string);
    // The comparison is by bytes, not by number: a new timestamp "10" after a newest "9" is
    // refused, because '1' sorts before '9'.
    require(!newest || change.timestamp > YAJL_GET_STRING(newest),
            "Timestamp " + change.timestamp + " is not later than " + (newest ? YAJL_GET_STRING(newest) : "") +
                ", the newest on branch " + branch + " (timestamps compare byte by byte)");
}

std::string update_catalogue(yajl_val catalogue, const CatalogueChange& change) {
    // A non-empty updater_id means publish stored an updater build in this run.
    const bool new_updater = !change.updater_id.empty();
    bool has_urls = false, has_updater = false, has_bulk = false, has_versions = false;
    JsonWriter out(true);
    out.begin_object();
    if (YAJL_IS_OBJECT(catalogue)) {
        for (std::size_t i = 0; i < catalogue->u.object.len; ++i) {
            const std::string key = catalogue->u.object.keys[i];
            const yajl_val value = catalogue->u.object.values[i];
            out.key(key);
            // The existing key order is kept, and a known key is replaced only when this change
            // supplies a value for it; otherwise its value is copied unchanged.
            if (key == "download_url" && !change.download_urls.empty()) {
                write_string_list(out, change.download_urls);
                has_urls = true;
            } else if (key == "updater" && new_updater) {
                write_updater(out, change);
                has_updater = true;
            } else if (key == "bulk" && has_limits(change.bulk)) {
                write_bulk(out, value, change.bulk);
                has_bulk = true;
            } else if (key == "versions2") {
                // Every existing version is copied and the new entry is appended last, where
                // clients look for the newest.
                out.begin_array();
                for (std::size_t j = 0; j < Updater::array_length(value); ++j)
                    out.node(Updater::array_element(value, j));
                write_version_entry(out, change);
                out.end_array();
                has_versions = true;
            } else {
                out.node(value);
                // An existing download_url copied unchanged still counts, so no second one is
                // appended below.
                has_urls = has_urls || key == "download_url";
            }
        }
    }
    // Reached only when the catalogue had no download_url, in which case check_catalogue required
    // download_urls to be non-empty.
    if (!has_urls) {
        out.key("download_url");
        write_string_list(out, change.download_urls);
    }
    if (!has_updater && new_updater) {
        out.key("updater");
        write_updater(out, change);
    }
    if (!has_bulk && has_limits(change.bulk)) {
        out.key("bulk");
        write_bulk(out, nullptr, change.bulk);
    }
    // For a new branch, or a catalogue without "versions2", the list starts with this entry alone.
    if (!has_versions) {
        out.key("versions2");
        out.begin_array();
        write_version_entry(out, change);
        out.end_array();
    }
    out.end_object();
    return out.text();
}

PublishResult publish(const PublishOptions& options) {
    check_options(options);
    PublishResult result;
    // Without an explicit list, every folder under source is published as a module.
    result.modules = options.modules.empty() ? module_folders(options.source) : options.modules;
    check_modules(result.modules, options.exclusive_modules);

    CatalogueChange change;
    change.version = options.version;
    change.timestamp = options.timestamp;
    change.changelog_url = options.changelog_url;
    change.download_urls = options.download_urls;
    change.bulk = options.bulk;
    change.updater_version = options.updater_version;

    const NativeString versions = join_path(options.repo, QV_T("versions"));
    result.catalogue = join_path(versions, from_utf8(options.branch));
    const JsonTree catalogue = load_catalogue(result.catalogue);
    // Everything up to here only reads, so a rejected version or timestamp leaves the repository
    // untouched.
    check_catalogue(catalogue.get(), change, options.branch);

    // Every name is checked before the first object is written.
    const std::vector<SourceModule> source = scan_source(options.source, result.modules);

    // versions is created before write_catalogue places the branch's file in it.
    create_directories(versions);
    const StagingFolder staging(join_path(options.repo, QV_T(".staging")));
    // The store and the staging folder share .staging: the store's files are named object.N and
    // the others database.zip and catalogue.tmp, so the names never collide.
    ObjectStore store(options.repo, join_path(options.repo, QV_T(".staging")));

    std::vector<std::pair<std::string, std::vector<ListedFile>>> lists;
    for (const SourceModule& module : source) {
        for (const SourcePart& part : module.parts) {
            std::vector<ListedFile> files;
            for (const SourceFile& file : part.files) {
                // Identical contents, even in different modules, are stored once, while each list
                // still names every file.
                const StoredObject object = store.store_file(file.path);
                files.push_back({file.name, object.id, object.size});
            }
            result.files += files.size();
            lists.emplace_back(Updater::file_list_member(module.module, part.part), std::move(files));
        }
    }

    // The database is stored after all file objects, so every id it lists already exists once the
    // database itself does.
    const StoredObject database = store_database(store, staging, options, result.modules, lists);
    result.database_id = change.database_id = database.id;
    result.database_size = change.database_size = database.size;
    if (!options.updater.empty()) {
        const StoredObject updater = store.store_file(options.updater);
        change.updater_id = updater.id;
        change.updater_size = updater.size;
    }

    const std::string text = update_catalogue(catalogue.get(), change);
    // The size is checked after the objects are stored, and failing here leaves the old catalogue
    // as it was, as the message says.
    require(text.size() <= catalogue_limit,
            "The catalogue would grow to " + std::to_string(text.size()) + " bytes, more than the " +
                std::to_string(catalogue_limit) + " the updater reads; remove old versions from " +
                display(result.catalogue) + " (the objects are stored, nothing else has changed)");
    // The catalogue is written last, so clients see the new version only after its database and
    // objects are in place.
    write_catalogue(staging, result.catalogue, text);

    // Only objects this run added are counted; contents already in the repository add nothing.
    result.objects_added = store.objects_added();
    result.bytes_added = store.bytes_added();
    return result;
}

} // namespace qv::Publish
