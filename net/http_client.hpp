#pragma once

// The engine's HTTP client.

#include <string>

namespace qv::Updater {

class Controller;

class HttpClient {
public:
    explicit HttpClient(Controller& controller);

    // Sent on every request, followed by a blank and the HTTP library's
    // version text.
    void set_user_agent(const std::string& agent);
    const std::string& user_agent() const { return user_agent_; }

private:
    Controller& controller_;
    std::string user_agent_;
};

} // namespace qv::Updater
