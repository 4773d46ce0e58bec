/*
 * Reads a version's file database archive. metadata.json is read whole and parsed into
 * VersionInfo, while each module part's file list is streamed through FileInfoParser. Since an
 * archive allows one reader at a time, read_version_info releases its reader before returning, so
 * read_file_list can open the next member.
 */
#include "metadata/version_metadata.hpp"

#include "metadata/json.hpp"
#include "platform/file_stream.hpp"

#include <memory>

namespace qv::Updater {

namespace {

constexpr std::size_t metadata_limit = 65536;

std::string required_string(yajl_val tree, const char* key) {
    return get_string(get_required(tree, key, yajl_t_any));
}

} // namespace

std::string file_list_member(const std::string& module, const std::string& part) {
    // Module "core" and part "bin" give "modules/core/bin.json".
    return "modules/" + module + "/" + part + ".json";
}

void parse_version_info(yajl_val tree, VersionInfo& info) {
    info.version = required_string(tree, "version");
    info.timestamp = required_string(tree, "timestamp");
    info.modules = get_string_list(get_required(tree, "modules", yajl_t_any));
    info.launch = required_string(tree, "launch");

    // Cleared so that a second parse does not add to earlier groups. A missing required key above
    // throws with info already partly filled.
    info.exclusive_modules.clear();
    const yajl_val groups = get_optional(tree, "exclusive_modules");
    if (!groups)
        return;
    // A present value that is not an array is an error rather than absent.
    if (!YAJL_IS_ARRAY(groups))
        throw JsonError("json type error");
    // A group of one may be written as a plain string.
    for (std::size_t i = 0; i < array_length(groups); ++i)
        info.exclusive_modules.push_back(get_string_list(array_element(groups, i)));
}

void read_version_info(qv::UnzipFile& archive, VersionInfo& info) {
    std::string text;
    {
        // The reader is released before parsing, so that the file lists can
        // be read from the same archive afterwards.
        qv::UnzipReader reader(archive, "metadata.json");
        text = qv::read_all(reader, metadata_limit);
    }
    const JsonTree tree = parse_json(text);
    parse_version_info(tree.get(), info);
}

bool read_file_list(qv::UnzipFile& archive, const std::string& module, const std::string& part,
                    const FileInfoParser::Callback& callback) {
    // Only the opening is guarded, so parse and read failures, including a checksum error,
    // propagate. A std::logic_error from a closed archive or a busy one is not caught either.
    std::unique_ptr<qv::UnzipReader> reader;
    try {
        reader = std::make_unique<qv::UnzipReader>(archive, file_list_member(module, part));
    } catch (const qv::FileOpenError&) {
        return false;
    }
    FileInfoParser parser(callback);
    parser.parse(*reader);
    return true;
}

} // namespace qv::Updater
