/*
 * Locates the installation and the per-product temp directory and opens size-rotated logs there;
 * product_temp_dir is computed once and cached, and update_info_path queues the catalogue file in
 * temp_files_ for deletion unless keep_existing is set.
 */
#include "app/application.hpp"

#include "platform/file_system.hpp"
#include "platform/system.hpp"
#include "ui/controller.hpp"

namespace qv::Updater {

namespace {

const NativeString config_file_name = QV_T("autoupdate.cfg");

constexpr std::uint64_t install_log_limit = 65536;
constexpr std::uint64_t temp_log_limit = 1024;

} // namespace

std::optional<NativeString> find_dir_upwards(const NativeString& start, const NativeString& name) {
    // Walks up one parent at a time and stops once parent_path yields an empty string.
    for (NativeString directory = start; !directory.empty(); directory = parent_path(directory)) {
        if (path_exists(join_path(directory, name)))
            return directory;
    }
    return std::nullopt;
}

void Application::locate_install_dir() {
    NativeString directory = current_directory();
    // The current directory wins when it holds autoupdate.cfg; otherwise the nearest ancestor of
    // the executable's directory that does, and the current directory again if none does.
    if (!path_exists(join_path(directory, config_file_name))) {
        if (auto found = find_dir_upwards(parent_path(module_file_name()), config_file_name))
            directory = *found;
    }
    engine_.set_base_dir(directory);
}

NativeString Application::product_temp_dir() {
    if (!temp_dir_.empty())
        return temp_dir_;
    // With variant "beta" the directory is <temp>/KRT.beta; the value is fixed at the first call,
    // so later variant changes are not seen.
    std::string name = "KRT";
    if (!engine_.variant.empty())
        name += "." + engine_.variant;
    temp_dir_ = join_path(temp_directory(), from_utf8(name));
    if (!is_directory(temp_dir_))
        create_directories(temp_dir_);
    return temp_dir_;
}

void open_rotated_log(Controller& controller, const NativeString& directory, const std::string& name,
                      std::uint64_t limit) {
    const NativeString path = join_path(directory, from_utf8(name + ".txt"));
    std::uint64_t size = 0;
    // Example with install_log_limit: a 70000-byte log is moved to autoupdate_log_old.txt,
    // replacing any older one; a missing, smaller or unreadable file is opened as it is.
    if (get_size_and_time(path, &size, nullptr) && size >= limit) {
        const NativeString old = join_path(directory, from_utf8(name + "_old.txt"));
        if (is_regular_file(old))
            delete_file(old);
        move_file(path, old);
    }
    controller.open_log_file(path);
}

void Application::open_install_log() {
    open_rotated_log(controller_, engine_.install_dir, "autoupdate_log", install_log_limit);
}

void Application::open_temp_log() {
    open_rotated_log(controller_, product_temp_dir(), "autoupdate_templog", temp_log_limit);
}

NativeString Application::update_info_path(bool keep_existing) {
    const NativeString path = join_path(product_temp_dir(), QV_T("update_info.json"));
    if (is_regular_file(path)) {
        if (keep_existing)
            return path;
        delete_file(path);
        temp_files_.push_back(path);
        return path;
    }
    if (path_exists(path))
        delete_to_recycle_bin(path);
    if (!keep_existing)
        temp_files_.push_back(path);
    return path;
}

} // namespace qv::Updater
