#include "engine/engine.hpp"

namespace qv::Updater {

// The runner of the runtime installers under "distr/" (the table setup, the
// runs and their exit codes) is not written yet. Until it is, update and
// repair end after installing the files, and restart_required stays false.
void Engine::run_setups(bool /*repair*/) {}

} // namespace qv::Updater
