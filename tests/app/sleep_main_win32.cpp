// The test program's own entry point on Windows, where no sleep(1) exists:
// "--sleep SECONDS" makes it a process that sleeps and exits with 0, for the
// tests that need another process to wait for.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--sleep") == 0) {
        ::Sleep(static_cast<DWORD>(std::stod(argv[2]) * 1000));
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
