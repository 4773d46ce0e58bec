/*
 * Opens the log file on construction and closes it on destruction; errors are printed to standard
 * error.
 */
#include "bench_controller.hpp"

#include <cstdio>

namespace krt_bench {

QuietController::QuietController(const std::string& log_path) {
    open_log_file(qv::from_utf8(log_path));
}

QuietController::~QuietController() { close_log_file(); }

void QuietController::show_error(const std::string& text) { std::fprintf(stderr, "error: %s\n", text.c_str()); }

} // namespace krt_bench
