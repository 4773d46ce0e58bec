// Runs one of the updater's operations the way the updater runs it and
// prints how long it took, as "seconds=<s>" followed by what it found, for
// scripts/bench to set beside the reference tools.
//
//   krt_bench hash-memory PATH MIB        hash MIB MiB of a 256 KiB buffer
//   krt_bench hash-file PATH FILE         hash a file in 256 KiB reads
//   krt_bench download BASE HASH SIZE OUT LOG
//                                         one object through download_object
//   krt_bench verify INSTALL LOG          verify_installed on an installation
//   krt_bench plan INSTALL VERSION_DB LOG the target files and to_install
//
// PATH is automatic, portable or sha_extensions.

#include "bench_controller.hpp"

#include "engine/engine.hpp"
#include "platform/file_stream.hpp"
#include "platform/sha256_writer.hpp"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Arguments = std::vector<std::string>;

constexpr std::size_t block_size = 256 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

qv::Sha256Path parse_path(const std::string& name) {
    if (name == "automatic")
        return qv::Sha256Path::automatic;
    if (name == "portable")
        return qv::Sha256Path::portable;
    if (name == "sha_extensions")
        return qv::Sha256Path::sha_extensions;
    throw std::invalid_argument("unknown hashing path: " + name);
}

void require(const Arguments& args, std::size_t count, const char* usage) {
    if (args.size() != count)
        throw std::invalid_argument(std::string("usage: krt_bench ") + usage);
}

int hash_memory(const Arguments& args) {
    require(args, 2, "hash-memory PATH MIB");
    const qv::Sha256Path path = parse_path(args[0]);
    const std::size_t blocks = std::stoul(args[1]) * (1024 * 1024 / block_size);
    std::vector<unsigned char> buffer(block_size);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(i * 131 + 7);
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink, path);
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    for (std::size_t i = 0; i < blocks; ++i)
        sha.write(buffer.data(), buffer.size());
    const std::string digest = sha.hex_digest();
    const double seconds = seconds_since(start);
    // CPU time as well: on a busy machine it is the steadier divisor, and
    // the one "openssl speed" uses unless told -elapsed.
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double megabytes = static_cast<double>(blocks * block_size) / 1e6;
    std::printf("seconds=%.6f mb_per_s=%.1f cpu_mb_per_s=%.1f digest=%s\n", seconds, megabytes / seconds,
                megabytes / cpu_seconds, digest.c_str());
    return 0;
}

int hash_file(const Arguments& args) {
    require(args, 2, "hash-file PATH FILE");
    const qv::Sha256Path path = parse_path(args[0]);
    const auto start = Clock::now();
    qv::FileReader reader(qv::from_utf8(args[1]));
    qv::NullWriter sink;
    qv::Sha256Writer sha(sink, path);
    std::vector<unsigned char> buffer(block_size);
    std::uint64_t total = 0;
    while (const std::uint64_t got = reader.read(buffer.data(), buffer.size())) {
        sha.write(buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    const std::string digest = sha.hex_digest();
    const double seconds = seconds_since(start);
    std::printf("seconds=%.6f mb_per_s=%.1f digest=%s\n", seconds, total / seconds / 1e6, digest.c_str());
    return 0;
}

int download(const Arguments& args) {
    require(args, 5, "download BASE_URL HASH SIZE OUT LOG");
    krt_bench::QuietController controller(args[4]);
    qv::Updater::Engine engine(controller);
    engine.download_servers = {args[0]};
    const auto start = Clock::now();
    engine.download_object(args[1], qv::from_utf8(args[3]), std::stoull(args[2]));
    std::printf("seconds=%.6f\n", seconds_since(start));
    return 0;
}

// An installation as the updater opens it before its own work.
void open_installation(qv::Updater::Engine& engine, const std::string& directory) {
    engine.set_base_dir(qv::from_utf8(directory));
    if (!engine.load_config())
        throw std::runtime_error("no autoupdate.cfg in " + directory);
    engine.open_database();
}

int verify(const Arguments& args) {
    require(args, 2, "verify INSTALL LOG");
    krt_bench::QuietController controller(args[1]);
    qv::Updater::Engine engine(controller);
    open_installation(engine, args[0]);
    const auto start = Clock::now();
    const std::int64_t changed = engine.verify_installed();
    const double seconds = seconds_since(start);
    std::printf("seconds=%.6f changed=%lld hashed=%llu\n", seconds, static_cast<long long>(changed),
                static_cast<unsigned long long>(engine.hashed_files));
    return changed == 0 ? 0 : 1;
}

std::int64_t count_rows(qv::SQLite3& db, const char* table) {
    qv::Statement count(db, std::string("SELECT COUNT(*) FROM ") + table);
    count.step();
    std::int64_t rows = 0;
    count.read(rows);
    return rows;
}

int plan(const Arguments& args) {
    require(args, 3, "plan INSTALL VERSION_DB LOG");
    krt_bench::QuietController controller(args[2]);
    qv::Updater::Engine engine(controller);
    open_installation(engine, args[0]);
    const auto start = Clock::now();
    engine.open_version_db(qv::from_utf8(args[1]));
    engine.plan_update();
    const double seconds = seconds_since(start);
    const std::int64_t files = count_rows(engine.db, "target_files");
    std::printf("seconds=%.6f files=%lld to_install=%lld files_per_s=%.0f\n", seconds,
                static_cast<long long>(files), static_cast<long long>(count_rows(engine.db, "to_install")),
                files / seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::pair<std::string, std::function<int(const Arguments&)>>> commands = {
        {"hash-memory", hash_memory}, {"hash-file", hash_file}, {"download", download},
        {"verify", verify},           {"plan", plan},
    };
    if (argc < 2) {
        std::fprintf(stderr, "usage: krt_bench hash-memory|hash-file|download|verify|plan ...\n");
        return 2;
    }
    const Arguments args(argv + 2, argv + argc);
    try {
        for (const auto& [name, command] : commands) {
            if (name == argv[1])
                return command(args);
        }
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "krt_bench %s: %s\n", argv[1], error.what());
        return 1;
    }
}
