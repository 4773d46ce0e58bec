#pragma once

// The object that changes an installation. Its operations are grouped by
// concern across the engine's source files.

#include "metadata/config.hpp"
#include "net/http_client.hpp"
#include "platform/path.hpp"

#include <string>
#include <vector>

namespace qv::Updater {

class Controller;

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

    Controller& controller;
    HttpClient http_client;
    NativeString install_dir;
    Config config;
    std::string source_tag;
    std::string variant;
    // Base URLs of the catalogue; the entry point appends the defaults.
    std::vector<std::string> update_servers;
    bool restart_required = false;
};

} // namespace qv::Updater
