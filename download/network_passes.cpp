#include "engine/engine.hpp"

namespace qv::Updater {

// The network passes arrive with the HTTP downloads. Until then nothing is
// fetched: what the download folder already holds is installed, and
// download_files reports every file that is still missing.

void Engine::bulk_download() {}

void Engine::normal_download() {}

} // namespace qv::Updater
