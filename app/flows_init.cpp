#include "app/application.hpp"

namespace qv::Updater {

// "init [lang [arch]]": an empty installation with its language and
// architecture, and an empty install database. Opens no log file.
int Application::run_init() {
    const std::string lang = line_.args.size() > 0 ? to_utf8(line_.args[0]) : "EN";
    const std::string arch = line_.args.size() > 1 ? to_utf8(line_.args[1]) : "x86_64";
    locate_install_dir();
    engine_.load_config();
    engine_.set_lang_and_arch(lang, arch);
    engine_.open_database();
    engine_.cleanup_database();
    engine_.save_config();
    return 0;
}

} // namespace qv::Updater
