#pragma once

// Pull and push byte streams. Writers are chained: each passes what it has
// transformed to the next one, which it never owns.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

class Reader {
public:
    virtual ~Reader() = default;
    // Bytes placed in the buffer; 0 means the end.
    virtual std::uint64_t read(void* buffer, std::size_t size) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Takes all bytes or throws; there are no short writes.
    virtual void write(const void* data, std::size_t size) = 0;
};

class NullWriter final : public Writer {
public:
    void write(const void*, std::size_t) override {}
};

// Reads in 64 KiB requests until a request returns 0 or fewer than 65536
// bytes; a longer source is cut at limit without an error.
std::string read_all(Reader& reader, std::size_t limit);

} // namespace qv
