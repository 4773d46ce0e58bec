#pragma once

// Stamping an updater build with a file version: rewrites the version block
// that the executable carries, so that a copy can be offered as a newer (or
// older) updater.

#include "platform/path.hpp"
#include "platform/system.hpp"

#include <cstddef>

namespace qv::Publish {

// Rewrites every valid version block of the file in place (a debug build
// holds a second copy) and answers how many there were. Throws
// std::runtime_error when the file has none.
std::size_t set_file_version(const NativeString& path, PackedVersion version);

} // namespace qv::Publish
