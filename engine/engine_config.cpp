/*
 * Reads, logs and writes the per-installation configuration of the updater. set_base_dir records
 * the installation directory that every other path here is joined to, so it has to run first; it
 * also reads the source tag and the variant token. load_config parses autoupdate.cfg into config,
 * fills in a default architecture and language, and logs the result. save_config writes config
 * back through a temporary file and creates the language file when it is missing.
 */
#include "engine/engine.hpp"

#include "platform/file_stream.hpp"
#include "platform/file_system.hpp"
#include "ui/controller.hpp"

#include <stdexcept>

namespace qv::Updater {

namespace {

constexpr std::size_t config_size_limit = 65536;

// Relative names inside the installation use "/", which Windows accepts too.
constexpr const NativeChar* config_file = QV_T("autoupdate.cfg");
constexpr const NativeChar* config_temp_file = QV_T("_autoupdate.cfg.new");
constexpr const NativeChar* lang_file = QV_T("Config/lang.cfg");
constexpr const NativeChar* tag_file = QV_T("Config/autoupdate.tag");
constexpr const NativeChar* retail_file = QV_T("Config/retail.cfg");
constexpr const NativeChar* variant_file = QV_T("krt_variant.txt");

// Puts the separator only between items: {"a","b"} with "," gives "a,b", and an empty list gives
// an empty string.
std::string join_list(const std::vector<std::string>& list, const char* separator) {
    std::string out;
    for (const auto& item : list) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

void write_whole_file(const NativeString& path, const std::string& text) {
    FileWriter writer(path, FileWriter::none);
    writer.write(text.data(), text.size());
    writer.close();
}

} // namespace

void Engine::set_base_dir(const NativeString& directory) {
    const std::string directory_utf8 = to_utf8(directory);
    controller.log_info("basedir: %s", directory_utf8.c_str());
    install_dir = directory;

    // Config/retail.cfg is read only when Config/autoupdate.tag is not a regular file.
    NativeString tag_path = join_path(install_dir, tag_file);
    if (!is_regular_file(tag_path))
        tag_path = join_path(install_dir, retail_file);
    // Cleared first, so each call starts from empty and only a value read for this directory is
    // logged.
    source_tag.clear();
    read_token(tag_path, source_tag);
    if (!source_tag.empty())
        controller.log_info("sourcetag: %s", source_tag.c_str());

    variant.clear();
    read_token(join_path(install_dir, variant_file), variant);
    if (!variant.empty())
        controller.log_info("krt_variant.txt: %s", variant.c_str());
}

// Returns false, leaving config untouched, when the file is missing. A parse failure logs the
// whole text and is rethrown. Otherwise it returns true.
bool Engine::load_config() {
    const NativeString path = join_path(install_dir, config_file);
    if (!path_exists(path)) {
        controller.log_info("No config file.");
        return false;
    }
    const std::string text = read_file(path, config_size_limit);
    try {
        read_config(text, config);
    } catch (const std::runtime_error& error) {
        controller.log_error("Can't parse config: %s", error.what());
        controller.log_info("Config contents: --- BEGIN ---\r\n%s", text.c_str());
        controller.log_info("Config contents: ---  END  ---");
        // The rethrown exception is a plain runtime_error that carries only the message.
        throw std::runtime_error(error.what());
    }
    if (config.arch.empty())
        config.arch = "x86_64";
    // The language file of the installation wins over the configuration.
    read_token(join_path(install_dir, lang_file), config.lang);
    if (config.lang.empty())
        config.lang = "EN";
    const std::string modules = join_list(config.modules, ",");
    controller.log_info("KRT/%s (%s; %s;  %s)", config.version.c_str(), config.arch.c_str(),
                        config.lang.c_str(), modules.c_str());
    controller.log_info("branch: %s", config.branch.c_str());
    return true;
}

void Engine::save_config() {
    try {
        // Written aside and renamed over the old file, so "autoupdate.cfg" is
        // always either the old or the complete new configuration.
        const NativeString temp_path = join_path(install_dir, config_temp_file);
        write_whole_file(temp_path, serialize_config(config));
        replace_file(temp_path, join_path(install_dir, config_file));

        const NativeString lang_path = join_path(install_dir, lang_file);
        // An existing language file is never overwritten, so load_config keeps reading its value
        // over config.lang.
        if (!path_exists(lang_path) && !config.lang.empty()) {
            make_parent_directories(install_dir, "Config/", true);
            write_whole_file(lang_path, config.lang);
        }
    } catch (const std::runtime_error& error) {
        controller.log_error("Can't save config: %s", error.what());
        // Rethrows the original exception unchanged after logging it.
        throw;
    }
}

// Changes only the values in memory; save_config must run for them to reach the files.
void Engine::set_lang_and_arch(const std::string& lang, const std::string& arch) {
    config.lang = lang;
    config.arch = arch;
}

} // namespace qv::Updater
