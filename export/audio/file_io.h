// A file behind an FFmpeg demuxer or muxer, on our own descriptor: an input
// is read only when it is a regular file, and an output is created with the
// flags the caller chooses (replacing, or exclusive), at mode 0666 less the
// process file-creation mask.
#pragma once

#include <memory>

#include "export/audio/file_identity.h"
#include "export/audio/file_url.h"
#include "export/audio/os_status.h"

struct AVIOContext;

enum class CreateMode { ReplaceExisting, FailIfExists };

class FileIO {
 public:
  // Opens without blocking, so a FIFO without a writer or a device cannot
  // hold the program; anything but a regular file is refused at once.
  static OSStatus openForReading(const FileURL& url, std::unique_ptr<FileIO>& out);
  static OSStatus create(const FileURL& url, CreateMode mode, std::unique_ptr<FileIO>& out);
  ~FileIO();
  FileIO(const FileIO&) = delete;
  FileIO& operator=(const FileIO&) = delete;

  // Seekable, so muxers can rewrite their headers at the end.
  AVIOContext* io() const { return io_; }

  // The file opened or created, whatever its path names later.
  const FileIdentity& identity() const { return identity_; }

  // Flushes and closes; the first write, flush or close error.
  OSStatus close();

 private:
  FileIO(int fd, const FileIdentity& identity) : fd_(fd), identity_(identity) {}
  // Takes fd, described by info, over; closes it on failure.
  static OSStatus attach(int fd, const struct stat& info, bool writable, std::unique_ptr<FileIO>& out);
  int fd_;
  FileIdentity identity_;
  AVIOContext* io_ = nullptr;
};
