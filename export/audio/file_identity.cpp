/*
 * Compares files by the device and inode from stat; pathNamesFile follows symbolic links and is
 * false whenever stat fails.
 */
#include "export/audio/file_identity.h"

FileIdentity identityOf(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }

bool pathNamesFile(const std::string& path, const FileIdentity& file) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && identityOf(info) == file;
}
