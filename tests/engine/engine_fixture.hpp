/*
 * Base fixture for the engine tests. Each test gets a fresh temporary directory as the engine's
 * install_dir and a TestController whose log lines, stages and cancel flag the tests use. It also
 * adds helpers to write files there, read their recorded time and read one integer from the
 * engine's database.
 */
#pragma once

// An engine pointed at a scratch installation directory, with a recording
// controller.

#include "engine/engine.hpp"
#include "platform/file_system.hpp"
#include "support/test_controller.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace krt_test {

// SHA-256 of "abc".
inline const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class EngineTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir and controller exist before engine is given
    // the controller.
    EngineTest() : engine(controller) { engine.install_dir = native(dir.path()); }

    std::filesystem::path at(const std::string& name) const { return dir.path() / name; }

    void write(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(at(name).parent_path());
        write_text_file(at(name), content);
    }

    std::uint64_t file_time(const std::string& name) const {
        std::uint64_t time = 0;
        EXPECT_TRUE(qv::get_size_and_time(dir / name, nullptr, &time));
        return time;
    }

    // A query that yields no row is reported through EXPECT_TRUE instead of throwing, so the
    // calling test goes on with whatever value the read leaves.
    std::int64_t query_int(const std::string& sql) {
        qv::Statement query(engine.db, sql);
        EXPECT_TRUE(query.step());
        std::int64_t value = -1;
        query.read(value);
        return value;
    }

    TempDir dir;
    TestController controller;
    qv::Updater::Engine engine;
};

} // namespace krt_test
