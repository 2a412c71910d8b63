// Which file a path names: the device and inode, so two paths, a hard link
// or a symbolic link can be told to be the same file.
#pragma once

#include <sys/stat.h>

#include <string>

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& info);

// Whether path, following symbolic links, names that file now.
bool pathNamesFile(const std::string& path, const FileIdentity& file);
