#pragma once

// Small tools shared by the stream tests: a collecting writer, a shell runner
// and deterministic test data.

#include "platform/streams.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace krt_test {

// Keeps everything written to it, and the number of calls.
class StringWriter final : public qv::Writer {
public:
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
        ++calls;
    }
    std::string text;
    int calls = 0;
};

// Runs a shell command and returns what it printed; throws when it fails.
inline std::string run_command(const std::string& command) {
    struct PipeCloser {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        output.append(buffer, got);
    const int status = pclose(pipe.release());
    if (status != 0)
        throw std::runtime_error("command failed: " + command);
    return output;
}

// Single-quoted for the shell.
inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Bytes that do not compress: a fixed xorshift sequence.
inline std::string random_bytes(std::size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
    std::string bytes(size, '\0');
    std::uint64_t x = seed;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 56);
    }
    return bytes;
}

// Text that compresses well but not trivially.
inline std::string sample_text(std::size_t size) {
    std::string text;
    for (std::uint64_t line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line * line % 9973) + " of the sample, number " + std::to_string(line) + "\n";
    text.resize(size);
    return text;
}

// Published SHA-256 examples: the empty message, one block, the padding
// spilling into a second block, a two-block message and a million bytes.
struct Sha256Example {
    std::string message;
    const char* digest;
};

inline std::vector<Sha256Example> sha256_examples() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

} // namespace krt_test
