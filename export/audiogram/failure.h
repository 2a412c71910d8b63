#pragma once

#include <string>

namespace audiogram {

// Every failure of the program is raised as a std::runtime_error carrying the
// message that main writes to standard error.
[[noreturn]] void fail(const std::string& message);

}  // namespace audiogram
