#include "engine/engine.hpp"

namespace qv::Updater {

Engine::Engine(Controller& controller) : controller(controller), http_client(controller) {}

// A database still open here belongs to a command that failed: it is closed
// without "VACUUM" by its own destructor.
Engine::~Engine() = default;

} // namespace qv::Updater
