/*
 * Test helpers for scratch space: a temporary directory owned by a RAII object, conversion of
 * standard paths to the platform's native string, and binary read and write of whole small files
 * that throw std::runtime_error on failure.
 */
#include "support/test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace krt_test {

TempDir::TempDir() {
    std::random_device entropy;
    std::mt19937_64 generator(entropy());
    const auto base = std::filesystem::temp_directory_path();
    // `create_directory` answers false when the name already exists, so a clash just tries another
    // random name; after 100 clashes construction fails.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("krt_test_" + std::to_string(generator()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when the directory is already
    // gone or cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

qv::NativeString TempDir::native() const {
    return krt_test::native(path_) + qv::native_separator;
}

qv::NativeString TempDir::operator/(const std::string& name) const {
    // The name is taken as UTF-8, so non-ASCII names give the same file on every platform.
    return krt_test::native(path_ / std::filesystem::u8path(name));
}

qv::NativeString native(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.wstring();
#else
    return path.string();
#endif
}

void write_text_file(const std::filesystem::path& path, const std::string& content) {
    // Binary mode keeps "\r\n" and other bytes as written; trunc replaces any earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace krt_test
