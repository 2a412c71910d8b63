// A file behind an FFmpeg demuxer or muxer, on our own descriptor: only a
// regular file is ever read or written, and an output is created replacing
// or exclusive, as the caller chooses, at mode 0666 less the process
// file-creation mask.
#pragma once

#include <memory>

#include "export/audio/file_identity.h"
#include "export/audio/file_url.h"
#include "export/audio/os_status.h"

struct AVIOContext;

enum class CreateMode { ReplaceExisting, FailIfExists };

class FileIO {
 public:
  // Neither call blocks on a FIFO or a device: anything but a regular file
  // is refused at once (kAudioFileUnsupportedFileTypeError).
  static OSStatus openForReading(const FileURL& url, std::unique_ptr<FileIO>& out);
  // Never replaces kept, the file that must survive (the input): the path
  // naming it at the moment of opening is kOutputIsKeptFileError, with
  // nothing written.
  static OSStatus create(const FileURL& url, CreateMode mode, const FileIdentity& kept, std::unique_ptr<FileIO>& out);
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
