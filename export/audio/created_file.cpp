#include "export/audio/created_file.h"

#include <fcntl.h>
#include <unistd.h>

ScopedCreatedFile::ScopedCreatedFile(const std::string& path) : path_(path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  name_ = path.substr(slash + 1);  // npos + 1 is 0: the whole path
}

ScopedCreatedFile::~ScopedCreatedFile() {
  // The path as it was given, should the directory held not be the one the
  // file was created in after all.
  if (owned_ && !(directory_ >= 0 && removeIfTheFile(directory_, name_))) {
    removeIfTheFile(AT_FDCWD, path_);
  }
  if (directory_ >= 0) {
    ::close(directory_);
  }
}

bool ScopedCreatedFile::removeIfTheFile(int directory, const std::string& name) const {
  struct stat info {};
  return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(info) == file_ &&
         ::unlinkat(directory, name.c_str(), 0) == 0;
}
