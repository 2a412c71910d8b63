#pragma once

#include <string>

#include <sys/types.h>

namespace audiogram {

// A file this run creates exclusively (never one that was there before). It is
// removed again only while the path still names the file created here; the
// temporary audio file is removed whenever the render ends, the output only on
// failure.
class ScopedCreatedFile {
 public:
  ScopedCreatedFile(std::string path, bool removeOnDestruction);
  ~ScopedCreatedFile();
  ScopedCreatedFile(const ScopedCreatedFile&) = delete;
  ScopedCreatedFile& operator=(const ScopedCreatedFile&) = delete;

  // O_CREAT | O_EXCL | O_NOFOLLOW; false with errno set when the path exists
  // or cannot be made.
  bool create(mode_t mode);
  void remove();
  void keep() { removeOnDestruction_ = false; }

  const std::string& path() const { return path_; }
  // A name through which FFmpeg opens the very file created here.
  std::string descriptorUrl() const;

 private:
  std::string path_;
  bool removeOnDestruction_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

using ScopedTemporaryFile = ScopedCreatedFile;

}  // namespace audiogram
