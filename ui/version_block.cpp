// The executable's own version block (layout in platform/version_block.hpp),
// filled from the project version at build time. Nothing refers to it: it is
// found by searching the executable's file, so it must survive linking.

#include "platform/version_block.hpp"

#include <cstdint>

#ifndef KRT_VERSION_MAJOR
#error "the project version must be defined by the build"
#endif

namespace qv {

namespace {

// An empty CMake version component expands to nothing; "+ 0" then reads 0.
constexpr std::uint64_t own_version =
    (std::uint64_t{KRT_VERSION_MAJOR + 0} << 48) | (std::uint64_t{KRT_VERSION_MINOR + 0} << 32) |
    (std::uint64_t{KRT_VERSION_PATCH + 0} << 16) | std::uint64_t{KRT_VERSION_TWEAK + 0};

} // namespace

#if defined(__GNUC__)
__attribute__((used))
#endif
extern const version_block::Bytes own_version_block =
    version_block::make(version_block::decode(version_block::encoded_magic), own_version);

} // namespace qv
