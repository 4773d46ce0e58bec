#pragma once

// One run of a runtime installer, as the runner builds it from a row of the
// table setup.

#include "platform/process.hpp"

#include <cstdint>
#include <optional>

namespace qv::Updater {

struct SetupCommand {
    // The installer's full path first, then its arguments in order.
    ArgumentList arguments;
    std::int32_t success_code = 0;
    // An exit code that means success with an OS restart needed.
    std::optional<std::int32_t> restart_code;
    // An exit code that counts as success.
    std::optional<std::int32_t> ignore_code;
};

} // namespace qv::Updater
