#pragma once
// The end of the process on a fault: one "panic" record in the native log, then exit code 1.
//
// Three roads lead here: the shell's own `panic` (with the caller's source location), an
// exception that escapes to std::terminate, and a fatal signal. Before `install_panic_hook` the
// report goes to standard error instead.

#include <exception>
#include <source_location>
#include <string_view>

namespace tevra {

[[noreturn]] void panic(std::string_view message, const std::source_location& where = std::source_location::current());

// Installs the terminate handler and the fatal-signal handlers; they write the record.
void install_panic_hook();

// The text of an escaping exception: its what() when it is a std::exception, else
// "unknown panic payload".
std::string_view exception_payload(std::exception_ptr error);

}  // namespace tevra
