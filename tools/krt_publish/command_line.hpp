#pragma once

// The command line of krt_publish: a command followed by its options.

#include "platform/path.hpp"
#include "tools/krt_publish/publish.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::Publish {

// A command line that does not say what to do; the tool exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the tool with its arguments (the program name left out) and answers
// the exit code: 0 done, 1 failed, 2 a usage error.
int run_tool(const std::vector<NativeString>& arguments, std::ostream& out, std::ostream& err);

// The options of "publish", from a manifest file when one is named, with the
// command line's options replacing its values. Throws UsageError.
PublishOptions parse_publish_options(const std::vector<std::string>& arguments);

} // namespace qv::Publish
