// krt_server: serves a repository of catalogues and objects to the updater.
//
//   krt_server --repo DIR [--port N] [--bind ADDR] [--log FILE]
//              [--port-file FILE] [--gzip-catalogue] [--threads N]
//
// Stops cleanly on SIGINT and SIGTERM: requests in progress are finished.

#include "server.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using qv::Updater::ServerOptions;

// The one state that a signal handler may touch.
std::atomic<bool> stop_requested{false};
// The handler only stores to this flag, which a signal handler may do only for lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);

// Has C linkage because std::signal takes it as a C handler.
extern "C" void on_stop_signal(int) { stop_requested = true; }

constexpr const char* usage =
    "usage: krt_server --repo DIR [--port N] [--bind ADDR] [--log FILE]\n"
    "                  [--port-file FILE] [--gzip-catalogue] [--threads N]\n"
    "\n"
    "  --repo DIR         repository: DIR/versions/<branch>, DIR/objects/<xx>/<hash>\n"
    "  --port N           port to listen on; 0 picks a free one (default 8080)\n"
    "  --bind ADDR        address to listen on (default 127.0.0.1)\n"
    "  --log FILE         append one line per request to FILE\n"
    "  --port-file FILE   write the port to FILE once listening\n"
    "  --gzip-catalogue   send catalogues gzip-compressed\n"
    "  --threads N        requests served at once (default 16)\n";

// An empty text means --help was asked: the usage goes to stderr and the exit code is 0 instead of
// 2.
struct UsageError {
    std::string text;
};

int parse_number(std::string_view text, int low, int high, const std::string& option) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects text with anything after the number, such as "80x", and values out of range: --port
    // 70000 fails against 0 to 65535. from_chars also accepts no leading "+" or blanks.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
    return value;
}

ServerOptions parse_options(const std::vector<std::string>& arguments) {
    ServerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help")
            throw UsageError{""};
        if (option == "--gzip-catalogue") {
            options.gzip_catalogue = true;
            continue;
        }
        // Every option but the two above takes the next argument, so a lone unknown flag at the
        // end is reported as a missing value; a repeated option keeps its last value.
        if (i + 1 >= arguments.size())
            throw UsageError{"missing value or unknown option: " + option};
        const std::string& value = arguments[++i];
        if (option == "--repo")
            options.repo = value;
        else if (option == "--port")
            options.port = parse_number(value, 0, 65535, option);
        else if (option == "--bind")
            options.bind_address = value;
        else if (option == "--log")
            options.log_file = value;
        else if (option == "--port-file")
            options.port_file = value;
        else if (option == "--threads")
            options.threads = parse_number(value, 1, 1024, option);
        else
            throw UsageError{"unknown option: " + option};
    }
    if (options.repo.empty())
        throw UsageError{"--repo is required"};
    return options;
}

// Written under another name and renamed, so that whoever polls for the file
// reads either nothing or the whole port.
void write_port_file(const std::filesystem::path& path, int port) {
    std::filesystem::path partial = path;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << port << "\n";
        // A stream that could not be opened also fails the flush, so both cases throw.
        if (!out.flush())
            throw std::runtime_error("cannot write " + partial.string());
    }
    // std::filesystem::rename replaces a file already at path.
    std::filesystem::rename(partial, path);
}

int run(const ServerOptions& options) {
    if (!std::filesystem::is_directory(options.repo))
        throw std::runtime_error("not a directory: " + options.repo.string());
    qv::Updater::RepositoryServer server(options);
    // Bound before the port file is written, so with --port 0 the file holds the port actually
    // picked.
    const int port = server.bind();
    if (!options.port_file.empty())
        write_port_file(options.port_file, port);
    std::cout << "krt_server: serving " << options.repo.string() << " at http://" << options.bind_address
              << ":" << port << "/krt/" << std::endl;

    // A handler may only set a flag; this thread turns it into a stop.
    std::atomic<bool> serving{true};
    // Polls every 100 ms, so a signal takes effect within about that time; the loop also ends once
    // serve returns by itself, and stop is called in either case.
    std::thread watcher([&] {
        while (serving && !stop_requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    const bool served = server.serve();
    // Lets the watcher leave its loop when serve ended without a signal, so the join cannot wait
    // forever.
    serving = false;
    watcher.join();
    // A false result after a signal counts as a normal stop.
    if (!served && !stop_requested)
        throw std::runtime_error("the server stopped unexpectedly");
    std::cout << "krt_server: stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#ifdef SIGPIPE
    // A client that goes away mid-reply must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        // The program name in argv[0] is left out of the arguments.
        return run(parse_options(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const UsageError& error) {
        if (!error.text.empty())
            std::cerr << "krt_server: " << error.text << "\n";
        std::cerr << usage;
        return error.text.empty() ? 0 : 2;
    } catch (const std::exception& error) {
        std::cerr << "krt_server: " << error.what() << "\n";
        // Exit codes are 0 for --help, 2 for usage errors and 1 for any other failure.
        return 1;
    }
}
