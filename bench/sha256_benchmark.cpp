// Throughput of each hashing path for a few write sizes, in memory.

#include "platform/sha256_writer.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void hash_blocks(benchmark::State& state, qv::Sha256Path path) {
    // On CPUs without the extensions the run is marked skipped instead of measuring anything.
    if (path == qv::Sha256Path::sha_extensions && !qv::Sha256Writer::sha_extensions_available()) {
        state.SkipWithError("this CPU has no SHA extensions");
        return;
    }
    const std::vector<unsigned char> buffer(static_cast<std::size_t>(state.range(0)), 0x5a);
    // Each iteration builds a new writer and takes its digest, so finalisation is timed along with
    // every write.
    for (auto _ : state) {
        qv::NullWriter sink;
        qv::Sha256Writer sha(sink, path);
        sha.write(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(sha.hex_digest());
    }
    // Bytes are iterations times the write size, e.g. 1000 iterations at 16384 give 16,384,000
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(hash_blocks, portable, qv::Sha256Path::portable)->Arg(1024)->Arg(16384)->Arg(262144);
BENCHMARK_CAPTURE(hash_blocks, sha_extensions, qv::Sha256Path::sha_extensions)->Arg(1024)->Arg(16384)->Arg(262144);

} // namespace
