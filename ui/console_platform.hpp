#pragma once

// The few operating-system services the console controller needs: the
// Ctrl+C handler, terminal detection and unbuffered reading of answers.

#include "platform/event.hpp"

#include <optional>
#include <string>

namespace qv::Updater::console {

// Ctrl+C and termination requests set the event instead of ending the
// process, like the Cancel button of the progress window.
void install_cancel_handler(Event& event);
void remove_cancel_handler();

bool stderr_is_terminal();

// Reads one line from standard input a byte at a time, so that nothing after
// the line end is consumed: the apply process shares standard input with the
// front-end, and the lines after the front-end's answer are meant for it.
// None at the end of input or when interrupted by a cancel request.
std::optional<std::string> read_input_line();

// Echo of a finished log line to the debugger, where the platform has one.
void debugger_output(const std::string& line);

} // namespace qv::Updater::console
