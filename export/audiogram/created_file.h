#pragma once

#include <string>

#include <sys/types.h>

namespace audiogram {

// A file this run creates exclusively (never one that was there before). It is
// removed again only while its name in the directory it was made in still
// names the file created here; that directory is held open, so the file is
// found also after the directory was renamed. The temporary audio file is
// removed whenever the render ends, the output only on failure.
class ScopedCreatedFile {
 public:
  explicit ScopedCreatedFile(bool removeOnDestruction);
  ~ScopedCreatedFile();
  ScopedCreatedFile(const ScopedCreatedFile&) = delete;
  ScopedCreatedFile& operator=(const ScopedCreatedFile&) = delete;

  // O_CREAT | O_EXCL | O_NOFOLLOW at exactly this path; false with errno set
  // when the path exists or cannot be made.
  bool create(const std::string& path, mode_t mode);
  // prefix, six random characters, suffix, with mode 0600 and the flags of
  // create; a name that is taken is never touched, another is tried instead.
  bool createUnique(const std::string& prefix, const std::string& suffix);
  void remove();
  void keep() { removeOnDestruction_ = false; }
  // Whether the path it was created at names this file still.
  bool isStillAtItsPath() const;

  const std::string& path() const { return path_; }
  // A name through which FFmpeg opens the very file created here.
  std::string descriptorUrl() const;

 private:
  bool createIn(const std::string& name, mode_t mode);

  std::string path_;
  std::string name_;  // within the directory
  bool removeOnDestruction_;
  int directoryFd_ = -1;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

using ScopedTemporaryFile = ScopedCreatedFile;

}  // namespace audiogram
