// krt_publish: the publishers' tool that fills a repository for the updater.

#include "platform/system.hpp"
#include "tools/krt_publish/command_line.hpp"

#include <iostream>
#include <vector>

int main(int argc, char** argv) {
#ifdef _WIN32
    // The system's own split keeps paths in UTF-16, which argv would not.
    (void)argc;
    (void)argv;
    std::vector<qv::NativeString> arguments = qv::command_line_arguments();
#else
    std::vector<qv::NativeString> arguments(argv, argv + argc);
#endif
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return qv::Publish::run_tool(arguments, std::cout, std::cerr);
}
