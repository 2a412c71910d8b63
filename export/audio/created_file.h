// A file this program creates, removed again unless it is kept. The file's
// directory is held from before the file is created, so the file is found
// even after that directory is renamed; another file that has taken the
// name is never removed.
#pragma once

#include <string>

#include "export/audio/file_identity.h"

class ScopedCreatedFile {
 public:
  // Holds the directory of path, where the file is about to be created.
  explicit ScopedCreatedFile(const std::string& path);
  ~ScopedCreatedFile();
  ScopedCreatedFile(const ScopedCreatedFile&) = delete;
  ScopedCreatedFile& operator=(const ScopedCreatedFile&) = delete;

  // The file now exists: from here on it goes with this holder.
  void adopt(const FileIdentity& file) {
    file_ = file;
    owned_ = true;
  }
  const FileIdentity& identity() const { return file_; }

  // The file stays.
  void keep() { owned_ = false; }

 private:
  // Unlinks name under directory when it is the file.
  bool removeIfTheFile(int directory, const std::string& name) const;

  std::string path_;
  int directory_ = -1;
  std::string name_;  // within directory_
  FileIdentity file_;
  bool owned_ = false;
};
