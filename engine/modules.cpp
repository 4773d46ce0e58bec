/*
 * Keeps the module list and version of the configuration in step with the version description and
 * the installed table. check_version accepts a matching version, or copies the described version
 * into a configuration that has none. add_module checks an id against the described modules and
 * makes it the last entry of config.modules. sync_modules makes the list match the modules that
 * have rows in installed. uninstall_excluded_modules removes the installed partners of a module
 * from each exclusive group that contains it.
 */
#include "engine/engine.hpp"

#include "platform/file_system.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv::Updater {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Removes every occurrence, and does nothing when the item is absent.
void remove_item(std::vector<std::string>& list, const std::string& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

void Engine::check_version() {
    if (version_info.version.empty())
        throw std::logic_error("Empty version specified");
    // A new installation takes whatever version the database describes.
    if (config.version.empty()) {
        adopt_version();
        return;
    }
    if (config.version != version_info.version)
        throw std::logic_error("Installed version " + config.version + " does not match zipdb version " +
                               version_info.version + ".");
}

void Engine::adopt_version() {
    config.version = version_info.version;
    config.timestamp = version_info.timestamp;
    config.launch = version_info.launch;
    config.exclusive_modules = version_info.exclusive_modules;
}

void Engine::add_module(const std::string& id) {
    if (!contains(version_info.modules, id))
        throw std::invalid_argument("Unknown module " + id);
    // Removing before appending keeps ids unique and moves a listed id to the end: {"a","b"} plus
    // "a" gives {"b","a"}.
    remove_item(config.modules, id);
    config.modules.push_back(id);
}

void Engine::sync_modules() {
    if (config.arch.empty())
        config.arch = arch_name();
    // The language file is consulted only when config.lang is empty, and "EN" is used when nothing
    // can be read from it.
    if (config.lang.empty() && !read_token(join_path(install_dir, QV_T("Config/lang.cfg")), config.lang))
        config.lang = "EN";

    // Configured order is kept: config {"a","c"} with installed {"b","a"} first becomes
    // {"a","c","b"}, then {"a","b"}.
    const std::vector<std::string> installed = list_installed_modules();
    for (const std::string& id : installed) {
        if (!contains(config.modules, id))
            config.modules.push_back(id);
    }
    std::erase_if(config.modules, [&installed](const std::string& id) { return !contains(installed, id); });
}

std::vector<std::string> Engine::list_installed_modules() {
    std::vector<std::string> modules;
    Statement query(db, "SELECT DISTINCT module FROM installed");
    while (query.step()) {
        std::string id;
        query.read(id);
        modules.push_back(std::move(id));
    }
    return modules;
}

void Engine::uninstall_excluded_modules(const std::string& id) {
    // The installed list is taken once, before any module is uninstalled.
    const std::vector<std::string> installed = list_installed_modules();
    // The groups of the version decide; the configuration only keeps a copy.
    for (const auto& group : version_info.exclusive_modules) {
        if (!contains(group, id))
            continue;
        for (const std::string& other : group) {
            if (other != id && contains(installed, other))
                uninstall_module(other);
        }
    }
}

} // namespace qv::Updater
