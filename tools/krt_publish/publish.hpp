#pragma once

// Publishing one version of the product into a repository, the folder tree
// that the servers serve:
//
//   <repo>/objects/<first two hex digits>/<hash>   file contents, gzip or plain
//   <repo>/versions/<branch>                        the branch catalogue (JSON)
//
// The source holds one folder per module, each with the parts "common",
// "arch_<arch>" and "lang_<lang>" (any of them may be missing); the files
// below a part are installed under the same relative names.

#include "platform/path.hpp"

#include <yajl/yajl_tree.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::Publish {

// A publication that cannot be made as asked. Nothing has been written to
// the catalogue when it is thrown.
class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The limits of bulk requests; each one given replaces the catalogue's.
struct BulkLimits {
    std::optional<std::int64_t> max_file_size;
    std::optional<std::int64_t> max_request_files;
    std::optional<std::int64_t> max_request_bytes;
};

struct PublishOptions {
    NativeString source;
    NativeString repo;
    std::string branch;
    std::string version;
    std::string timestamp;
    // Relative path of the program to launch after an update.
    std::string launch;
    // Empty: every module folder of the source, in sorted order.
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> exclusive_modules;
    // Base URLs of the object servers, each ending in "/". Empty keeps the
    // catalogue's list, which the first publish of a branch must set.
    std::vector<std::string> download_urls;
    std::string changelog_url;
    BulkLimits bulk;
    // The updater's executable and its four-part version; empty keeps the
    // catalogue's "updater".
    NativeString updater;
    std::string updater_version;
};

struct PublishResult {
    std::vector<std::string> modules;
    std::uint64_t files = 0;
    std::string database_id;
    // Size of the file database itself, as the catalogue gives it.
    std::uint64_t database_size = 0;
    std::uint64_t objects_added = 0;
    std::uint64_t bytes_added = 0;
    NativeString catalogue;
};

// Throws PublishError for options, sources or a catalogue that do not fit,
// and the file errors of the platform layer.
PublishResult publish(const PublishOptions& options);

// The pieces publish is made of.

struct SourceFile {
    // Relative name with "/" separators, as the file lists hold it.
    std::string name;
    NativeString path;
};

struct SourcePart {
    std::string part;
    // Sorted by name, byte by byte.
    std::vector<SourceFile> files;
};

struct SourceModule {
    std::string module;
    // Sorted by part name.
    std::vector<SourcePart> parts;
};

// The module folders of a source, sorted.
std::vector<std::string> module_folders(const NativeString& source);

// Every file of the modules, checked against the names the updater accepts.
std::vector<SourceModule> scan_source(const NativeString& source, const std::vector<std::string>& modules);

// One version as the catalogue lists it, and what else the catalogue is to
// say from now on.
struct CatalogueChange {
    std::string version;
    std::string timestamp;
    std::string database_id;
    std::uint64_t database_size = 0;
    std::string changelog_url;
    std::vector<std::string> download_urls;
    BulkLimits bulk;
    // Set together: the updater build to offer.
    std::string updater_version;
    std::string updater_id;
    std::uint64_t updater_size = 0;
};

// Checks that the change may be added to the catalogue (null: none yet).
void check_catalogue(yajl_val catalogue, const CatalogueChange& change, const std::string& branch);

// The catalogue with the change applied: its keys stay in their order, the
// new version is appended to "versions2", and every key the change does not
// touch keeps its value.
std::string update_catalogue(yajl_val catalogue, const CatalogueChange& change);

// The updater reads at most this much of a catalogue.
constexpr std::size_t catalogue_limit = 65536;

} // namespace qv::Publish
