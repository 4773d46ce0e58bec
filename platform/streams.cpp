#include "platform/streams.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {
constexpr std::size_t read_chunk = 65536;
}

std::string read_all(Reader& reader, std::size_t limit) {
    std::string result;
    std::vector<char> buffer(read_chunk);
    while (result.size() < limit) {
        const std::size_t wanted = std::min(limit - result.size(), read_chunk);
        // A reader never places more than it was asked for; the cut keeps a
        // faulty one from pushing the result past the limit.
        const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(reader.read(buffer.data(), wanted), wanted));
        if (got == 0)
            break;
        result.append(buffer.data(), got);
        // A short answer is the end of the source; asking again would only
        // cost another call that returns nothing.
        if (got < read_chunk)
            break;
    }
    return result;
}

} // namespace qv
