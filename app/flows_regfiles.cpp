#include "app/application.hpp"

#include "ui/controller.hpp"

namespace qv::Updater {

// "regfiles <version database> <module>": records a module whose files were
// put on disk by other means as installed, without downloading anything.
// Opens no log file.
int Application::run_regfiles() {
    // Both arguments are checked before anything is touched.
    const NativeString database = line_.args.at(0);
    const std::string module = to_utf8(line_.args.at(1));
    locate_install_dir();
    engine_.load_config();
    engine_.open_database();
    engine_.open_version_db(database);
    controller_.start_stage("Registering " + module, true, 0, false);
    engine_.register_module(module);
    engine_.close_version_db();
    engine_.cleanup_database();
    engine_.save_config();
    return 0;
}

} // namespace qv::Updater
