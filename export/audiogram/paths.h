#pragma once

#include <string>

namespace audiogram {

// The path must be absolute and, when it exists, a regular file (a final
// symbolic link is not followed). Ownership, permissions and contents are not
// examined.
void assertPrivateAbsolutePath(const std::string& path, const std::string& label, bool mustExist);

}  // namespace audiogram
