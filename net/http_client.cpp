#include "net/http_client.hpp"

#include <curl/curl.h>

namespace qv::Updater {

HttpClient::HttpClient(Controller& controller) : controller_(controller) {
    (void)controller_;
}

void HttpClient::set_user_agent(const std::string& agent) {
    user_agent_ = agent + " " + curl_version();
}

} // namespace qv::Updater
