#include "net/http_client.hpp"

#include "platform/file_stream.hpp"
#include "ui/controller.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

namespace qv::Updater {

namespace {

// What the callbacks of one request share with request() itself. libcurl's
// callbacks are C frames: nothing may be thrown through them, so every
// failure is recorded here and acted upon after curl_easy_perform returns.
struct Transfer {
    Controller& controller;
    Writer& sink;
    // A file error of the sink, copied as FileError (sliced on purpose: the
    // caller sees the class FileError whatever subclass the sink raised).
    std::optional<FileError> file_error;
    // The text of any std::runtime_error of the sink.
    std::string general_error = "unknown error";
    // Anything else the sink threw (a cancellation of its own, a logic
    // error, an allocation failure); it is rethrown unchanged.
    std::exception_ptr foreign_error;
    bool cancelled = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user_data) {
    auto& transfer = *static_cast<Transfer*>(user_data);
    if (transfer.controller.is_cancelled()) {
        transfer.cancelled = true;
        return 0;
    }
    const std::size_t amount = size * count;
    try {
        transfer.sink.write(data, amount);
        transfer.controller.add_progress(amount);
        return amount;
    } catch (const FileError& error) {
        transfer.file_error.emplace(error);
        transfer.general_error = error.what();
    } catch (const std::runtime_error& error) {
        transfer.general_error = error.what();
    } catch (...) {
        transfer.foreign_error = std::current_exception();
    }
    // Any value other than amount makes libcurl end with CURLE_WRITE_ERROR.
    return 0;
}

// Called about once a second even while no data arrives, so that a stalled
// connection can still be cancelled.
int progress(void* user_data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user_data);
    if (!transfer.controller.is_cancelled())
        return 0;
    transfer.cancelled = true;
    return 1;
}

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// On failure curl_slist_append leaves the list as it was; on success it
// answers the list's head, which is a new node only when the list was empty.
void append_header(HeaderList& list, const char* header) {
    curl_slist* const head = curl_slist_append(list.get(), header);
    if (!head)
        throw std::bad_alloc();
    if (!list)
        list.reset(head);
}

// Takes everything that points into request()'s stack frame out of the
// handle again, however request() is left, so that the handle between
// requests holds only settings that stay valid.
class RequestOptionsGuard {
public:
    explicit RequestOptionsGuard(CURL* handle) : handle_(handle) {}
    ~RequestOptionsGuard() {
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, nullptr);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        if (has_body_) {
            // Setting POSTFIELDS also selects POST; the next request sets its
            // own method anyway.
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, -1L);
        }
    }
    RequestOptionsGuard(const RequestOptionsGuard&) = delete;
    RequestOptionsGuard& operator=(const RequestOptionsGuard&) = delete;

    void set_has_body() { has_body_ = true; }

private:
    CURL* handle_;
    bool has_body_ = false;
};

} // namespace

HttpClient::GlobalInit::GlobalInit() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        throw std::runtime_error("CURL init failed");
}

// libcurl counts the calls: the last cleanup releases its global state.
HttpClient::GlobalInit::~GlobalInit() { curl_global_cleanup(); }

void HttpClient::HandleDeleter::operator()(void* handle) const noexcept {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpClient::HttpClient(Controller& controller) : controller_(controller), handle_(curl_easy_init()) {
    if (!handle_)
        throw std::runtime_error("CURL init failed");
    CURL* const handle = handle_.get();
    // A status of 400 or more ends the transfer without delivering the body,
    // so an error page never reaches a file.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
}

HttpClient::~HttpClient() = default;

void HttpClient::set_user_agent(const std::string& agent) {
    user_agent_ = agent + " " + curl_version();
    curl_easy_setopt(handle_.get(), CURLOPT_USERAGENT, user_agent_.c_str());
}

std::int32_t HttpClient::request(const std::string& url, Writer& sink, bool no_cache,
                                 const std::string& body) {
    CURL* const handle = handle_.get();
    HeaderList headers;
    // Destroyed before the header list, so the handle never points at a
    // freed list.
    RequestOptionsGuard guard(handle);

    if (no_cache) {
        append_header(headers, "Cache-Control: no-cache");
        append_header(headers, "Pragma: no-cache");
    }
    if (!body.empty()) {
        if (body.size() > INT32_MAX)
            throw std::invalid_argument("HTTP request body too large");
        guard.set_has_body();
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        // Otherwise libcurl may announce "Expect: 100-continue" and wait for
        // an interim reply that some servers never send.
        append_header(headers, "Expect:");
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    if (headers)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());

    Transfer transfer{controller_, sink, {}, "unknown error", {}, false};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    controller_.log_debug("Requesting %s", url.c_str());
    const CURLcode result = curl_easy_perform(handle);

    switch (result) {
    case CURLE_OK:
    case CURLE_HTTP_RETURNED_ERROR: {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        last_status_text_ = std::to_string(code) + " " + reason_text(code);
        controller_.log_debug("Reply: HTTP %s", last_status_text_.c_str());
        return static_cast<std::int32_t>(code);
    }
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        if (transfer.cancelled) {
            controller_.log_info("HTTP transfer was cancelled by the user.");
            throw UserCancelled();
        }
        if (transfer.foreign_error)
            std::rethrow_exception(transfer.foreign_error);
        if (transfer.file_error) {
            controller_.log_info("HTTP transfer was cancelled because of the file error: %s",
                                 transfer.file_error->what());
            throw FileError(*transfer.file_error);
        }
        last_status_text_ = transfer.general_error;
        controller_.log_error("Write error: %s", last_status_text_.c_str());
        return -2;
    default:
        last_status_text_ = curl_easy_strerror(result);
        // Callers treat an unreachable server like one that answered
        // "Service Unavailable" and go on with the next one.
        controller_.log_error("Conection to server '%s' failed: %s", host_of(url).c_str(),
                              last_status_text_.c_str());
        return 503;
    }
}

std::string HttpClient::host_of(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t end = url.find('/', start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string HttpClient::reason_text(long code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

} // namespace qv::Updater
