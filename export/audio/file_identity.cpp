#include "export/audio/file_identity.h"

#include <sys/stat.h>

bool pathNamesFile(const std::string& path, const FileIdentity& file) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode;
}
