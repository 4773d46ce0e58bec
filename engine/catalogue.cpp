#include "engine/engine.hpp"

#include "metadata/json.hpp"
#include "platform/file_stream.hpp"
#include "platform/gunzip_writer.hpp"
#include "ui/controller.hpp"

#include <stdexcept>
#include <utility>

namespace qv::Updater {

namespace {

// Catalogues are small; anything longer is cut and fails as JSON.
constexpr std::size_t catalogue_limit = 65536;

// Every client starts with another server, so that the load spreads.
void shuffle_servers(Controller& controller, std::vector<std::string>& servers) {
    for (std::size_t i = 1; i < servers.size(); ++i) {
        const std::size_t j = controller.random() % (i + 1);
        if (i != j)
            std::swap(servers[i], servers[j]);
    }
}

// Asks one server; false when it answered with an error status or could
// not be reached. A failed reply leaves no cache file behind: the writer is
// destroyed unclosed.
bool fetch_catalogue_from(Engine& engine, const std::string& url, const NativeString& cache_path) {
    FileWriter file(cache_path, FileWriter::none);
    GunzipWriter gunzip(file);
    const std::int32_t status = engine.http_client.request(url, gunzip, true, "");
    const std::string host = HttpClient::host_of(url);
    if (status != 0 && status != 200) {
        engine.controller.log_error("%s replied HTTP %d %s", host.c_str(), static_cast<int>(status),
                                    HttpClient::reason_text(status).c_str());
        return false;
    }
    engine.controller.log_info("Got reply from %s", host.c_str());
    file.close();
    engine.load_update_info(cache_path);
    return true;
}

} // namespace

// Errors in a reply that did arrive (JSON, files, cancellation) end the
// whole fetch: another server would most likely serve the same catalogue.
const UpdateInfo& Engine::fetch_update_info(const NativeString& cache_path, const std::string& branch) {
    const std::string path = build_update_path(branch, config, source_tag);
    if (!config.update_url.empty()) {
        if (!fetch_catalogue_from(*this, config.update_url + path, cache_path))
            throw std::runtime_error(http_client.last_status_text());
        return update_info;
    }
    shuffle_servers(controller, update_servers);
    for (const std::string& server : update_servers) {
        if (fetch_catalogue_from(*this, server + path, cache_path))
            return update_info;
    }
    throw std::runtime_error(http_client.last_status_text());
}

void Engine::load_update_info(const NativeString& path) {
    const JsonTree tree = parse_json(read_file(path, catalogue_limit));
    const int skipped = parse_update_info(tree.get(), update_info, current_platform());
    if (skipped > 0)
        controller.log_error("%d JSON errors in UpdateInfo", skipped);
    download_servers = update_info.download_url;
    shuffle_servers(controller, download_servers);
}

} // namespace qv::Updater
