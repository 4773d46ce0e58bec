// Runs the two Windows executables as a user or a script would, and looks at
// what they carry: subsystem, version resource and manifest.

#include "gui/window_search.hpp"
#include "support/test_support.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Both executables land beside the test programs.
std::wstring built_program(const wchar_t* name) {
    // Takes the running test program's full path. Keeping everything up to and including the last
    // slash or backslash leaves its directory. With no separator, npos + 1 wraps to 0 and only the
    // bare name is returned.
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path = own;
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

const wchar_t* const gui_exe = L"KRT_updater.exe";
const wchar_t* const cli_exe = L"KRT_updater_cli.exe";

// A started child: its handles closed, and the process ended, whatever
// happens to the test.
class Child {
public:
    Child(const std::wstring& program, const std::wstring& arguments, HANDLE error_output,
          const std::wstring& directory) {
        // The program path is quoted so that a directory containing spaces stays one argument.
        // CreateProcessW may write into the command line, which is why a mutable buffer is passed.
        std::wstring command = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // When an output file is given, it receives both standard output and standard error, and
        // standard input is left empty. Handles are inherited only in this case, so the handle
        // must be created inheritable.
        if (error_output) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = nullptr;
            startup.hStdOutput = error_output;
            startup.hStdError = error_output;
        }
        // started_ records whether the process was created. The destructor does nothing when it
        // was not.
        started_ = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                                  error_output != nullptr, 0, nullptr, directory.c_str(), &startup,
                                  &info_);
    }
    ~Child() {
        if (!started_)
            return;
        // A zero timeout only polls. A child that is still running is ended with exit code 99, so
        // a failed test never leaves a program behind.
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(info_.hProcess, 99);
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return started_; }
    DWORD id() const { return info_.dwProcessId; }
    // The exit code, or -1 when it is still running after the time.
    long long wait(DWORD milliseconds) {
        // Any result other than WAIT_OBJECT_0, whether a timeout or a failure, is reported as -1.
        // The 64-bit return type keeps every DWORD exit code apart from -1.
        if (WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION info_{};
};

HANDLE inheritable_file(const std::wstring& path) {
    // bInheritHandle is TRUE so that Child can hand this handle to the started process.
    // CREATE_ALWAYS truncates an existing file.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::vector<char> file_bytes(const std::wstring& path) {
    // A file that cannot be opened yields an empty vector, which subsystem_of turns into -1.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The Subsystem field of the PE optional header.
int subsystem_of(const std::wstring& path) {
    const auto bytes = file_bytes(path);
    // At least 0x40 bytes are needed so that the four bytes at 0x3c, the offset of the PE header,
    // can be read.
    if (bytes.size() < 0x40)
        return -1;
    std::uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3c, 4);
    // Per the PE format, the subsystem is found by skipping the 4-byte "PE" signature and the
    // 20-byte file header, then 68 bytes into the optional header. A PE header at 0x80 puts the
    // field at 0x80 + 4 + 20 + 68 = 0xDC.
    const std::size_t field = pe + 4 + 20 + 68;
    if (bytes.size() < field + 2)
        return -1;
    std::uint16_t subsystem = 0;
    std::memcpy(&subsystem, bytes.data() + field, 2);
    return subsystem;
}

} // namespace

TEST(Executables, CarrySubsystemVersionAndManifest) {
    const struct {
        const wchar_t* name;
        int subsystem;
    } cases[] = {{gui_exe, IMAGE_SUBSYSTEM_WINDOWS_GUI}, {cli_exe, IMAGE_SUBSYSTEM_WINDOWS_CUI}};
    for (const auto& c : cases) {
        const std::wstring path = built_program(c.name);
        SCOPED_TRACE(std::filesystem::path(path).string());
        EXPECT_EQ(subsystem_of(path), c.subsystem);

        DWORD ignored = 0;
        // The size is 0 when the file has no version resource. The vector is then empty, and the
        // next assertion stops this case.
        std::vector<char> info(GetFileVersionInfoSizeW(path.c_str(), &ignored));
        ASSERT_FALSE(info.empty());
        ASSERT_TRUE(
            GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The root block "\\" yields the fixed file information.
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        // Each half holds two version parts, high 16 bits first. For example, a version of 2.5
        // gives 0x00020005.
        EXPECT_EQ(fixed->dwFileVersionMS, DWORD{KRT_VERSION_MAJOR} << 16 | KRT_VERSION_MINOR);
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD{KRT_VERSION_PATCH} << 16 | KRT_VERSION_TWEAK);

        HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(image, nullptr);
        // Resource type 24 is RT_MANIFEST, and id 1 is the manifest an executable carries for
        // itself.
        HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        ASSERT_NE(found, nullptr);
        const char* text = static_cast<const char*>(LockResource(LoadResource(image, found)));
        // The resource is not null-terminated, so its length comes from SizeofResource.
        const std::string manifest(text, SizeofResource(image, found));
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
        EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
                  std::string::npos);
        FreeLibrary(image);
    }
}

TEST(Executables, ConsoleProgramReportsUnknownCommandOnStandardError) {
    krt_test::TempDir dir;
    const std::wstring error_file = dir.path().wstring() + L"\\err.txt";
    HANDLE error_output = inheritable_file(error_file);
    ASSERT_NE(error_output, INVALID_HANDLE_VALUE);
    long long code = -1;
    {
        // Closing the parent's copy right after the start leaves the child as the only holder of
        // the file.
        Child child(built_program(cli_exe), L"Update", error_output, dir.path().wstring());
        CloseHandle(error_output);
        ASSERT_TRUE(child.started());
        // The inner block destroys the Child, ending it if needed and closing its handles, before
        // the file is read.
        code = child.wait(120000);
    }
    EXPECT_EQ(code, 1);
    const std::string text = krt_test::read_text_file(std::filesystem::path(error_file));
    EXPECT_NE(text.find("Unknown command: Update"), std::string::npos) << text;
}

TEST(Executables, DesktopProgramShowsUnknownCommandInErrorBox) {
    krt_test::TempDir dir;
    // No output handle is given, so the desktop program can only report through a window.
    Child child(built_program(gui_exe), L"Update", nullptr, dir.path().wstring());
    ASSERT_TRUE(child.started());
    gui_test::DialogQuery query;
    query.process_id = child.id();
    query.inside = L"Unknown command: Update";
    // Finds a dialog that belongs to the child's process and contains the message text.
    HWND box = gui_test::wait_for_dialog(query, 120);
    ASSERT_NE(box, nullptr) << "no error box appeared";
    // A zero wait that still gives -1 shows that the program is blocked on the box.
    EXPECT_EQ(child.wait(0), -1) << "the program waits for the box to be closed";
    // Pressing OK is simulated by posting the command, after which the program must exit with code
    // 1.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(child.wait(120000), 1);
}
