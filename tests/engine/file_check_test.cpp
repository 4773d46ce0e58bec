/*
 * Checks check_file and check_hash. check_file trusts a file whose size and recorded time both
 * match, without reading it. Otherwise it hashes the file, and on a match it writes the current
 * time back into the recorded value. A wrong size or a missing file fails before any hash.
 * hashed_files counts the reads, and a set cancel flag makes both calls throw UserCancelled.
 */
#include "engine_fixture.hpp"

#include <cctype>
#include <chrono>

namespace {

using krt_test::abc_hash;

class FileCheckTest : public krt_test::EngineTest {};

TEST_F(FileCheckTest, MatchingSizeAndTimeIsTrustedWithoutReading) {
    write("a.txt", "abc");
    // Whole seconds: some systems' setters of the time keep no finer part.
    const auto time = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(at("a.txt")));
    std::filesystem::last_write_time(at("a.txt"), time);
    // file_time gives the value in the unit check_file compares. After the second write the size
    // and time are unchanged, so check_file answers true for content that no longer matches.
    std::uint64_t recorded = file_time("a.txt");
    // The content changes behind the engine's back while size and time stay:
    // only a read could notice, and none happens.
    write("a.txt", "xyz");
    std::filesystem::last_write_time(at("a.txt"), time);
    ASSERT_EQ(file_time("a.txt"), recorded);

    EXPECT_TRUE(engine.check_file(dir / "a.txt", 3, recorded, abc_hash));
    EXPECT_EQ(engine.hashed_files, 0u);
    EXPECT_EQ(recorded, file_time("a.txt"));
}

TEST_F(FileCheckTest, ChangedTimeHashesAndReturnsTheNewTime) {
    write("a.txt", "abc");
    const std::uint64_t current = file_time("a.txt");
    // A zero time and a time 10000000 units behind both force a hash. Each match stores the file's
    // current time, so the two calls make 2 hashes.
    for (const std::uint64_t recorded_before : {std::uint64_t{0}, current - 10000000}) {
        std::uint64_t recorded = recorded_before;
        EXPECT_TRUE(engine.check_file(dir / "a.txt", 3, recorded, abc_hash));
        EXPECT_EQ(recorded, current);
    }
    EXPECT_EQ(engine.hashed_files, 2u);
}

// On a mismatch the recorded time keeps 12345, so the time of wrong content is not stored.
TEST_F(FileCheckTest, ChangedContentFailsAndKeepsTheRecordedTime) {
    write("a.txt", "abd");
    std::uint64_t recorded = 12345;
    EXPECT_FALSE(engine.check_file(dir / "a.txt", 3, recorded, abc_hash));
    EXPECT_EQ(recorded, 12345u);
    EXPECT_EQ(engine.hashed_files, 1u);
}

// A size of 4 for a 3-byte file and a missing file both fail before hashing, and recorded stays 0.
TEST_F(FileCheckTest, WrongSizeOrMissingFileFailsWithoutHashing) {
    write("a.txt", "abc");
    std::uint64_t recorded = 0;
    EXPECT_FALSE(engine.check_file(dir / "a.txt", 4, recorded, abc_hash));
    EXPECT_FALSE(engine.check_file(dir / "missing.txt", 3, recorded, abc_hash));
    EXPECT_EQ(engine.hashed_files, 0u);
    EXPECT_EQ(recorded, 0u);
}

TEST_F(FileCheckTest, HashIsComparedExactly) {
    write("a.txt", "abc");
    std::string upper = abc_hash;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(engine.check_hash(dir / "a.txt", abc_hash));
    // The same hash in upper case fails, so expected hashes must be lower-case hex.
    EXPECT_FALSE(engine.check_hash(dir / "a.txt", upper));
    EXPECT_FALSE(engine.check_hash(dir / "missing.txt", abc_hash));
    // A directory opens on POSIX but cannot be read.
    std::filesystem::create_directory(at("sub"));
    EXPECT_FALSE(engine.check_hash(dir / "sub", abc_hash));
}

TEST_F(FileCheckTest, HashesFilesLongerThanOneBlock) {
    // One full block of 262144 bytes plus a tail; the empty file's hash
    // checks the end-of-file path.
    write("big.bin", std::string(262144 + 100, 'x'));
    write("empty.bin", "");
    EXPECT_TRUE(engine.check_hash(dir / "empty.bin",
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_TRUE(engine.check_hash(dir / "big.bin",
                                  "fb9cf9fc88d5c8bcdc28a327f5de65e147f7d4247035dae19bb9f62269cd10b4"));
}

// The cancel flag is set before either call, so even a file that would match throws UserCancelled
// instead of returning a result.
TEST_F(FileCheckTest, CancellationPassesThrough) {
    write("a.txt", "abc");
    controller.cancelled = true;
    std::uint64_t recorded = 0;
    EXPECT_THROW(engine.check_file(dir / "a.txt", 3, recorded, abc_hash), qv::Updater::UserCancelled);
    EXPECT_THROW(engine.check_hash(dir / "a.txt", abc_hash), qv::Updater::UserCancelled);
}

} // namespace
