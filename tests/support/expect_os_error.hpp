#pragma once

#include "platform/os_error.hpp"

#include <gtest/gtest.h>

namespace krt_test {

// Runs the call and answers the OSError it throws; fails the test when none.
template <typename Call>
qv::OSError expect_os_error(Call call) {
    try {
        call();
    } catch (const qv::OSError& error) {
        return error;
    }
    ADD_FAILURE() << "no OSError thrown";
    return qv::OSError(qv::OSError::Formatted{}, "", 0xFFFFFFFF);
}

} // namespace krt_test
