// Small path checks: the helper never trusts a path as its parent wrote it.
#pragma once

#include <filesystem>
#include <optional>

// A directory itself (a final symbolic link is not followed), owned by the
// process's real user, with no group or other permission bits.
bool IsPrivateOwnedDirectory(const std::filesystem::path& path);

// The canonical form (every link, "." and ".." resolved) of an existing
// directory, or of an existing regular file when directory is false.
std::optional<std::filesystem::path> CanonicalExisting(const std::filesystem::path& path, bool directory);

// Component-wise: the candidate lies strictly below the ancestor.
bool IsStrictDescendant(const std::filesystem::path& ancestor, const std::filesystem::path& candidate);
