// The output file behind an FFmpeg muxer: our own descriptor, so the file
// is created with the flags the caller chooses (replacing, or exclusive),
// at mode 0666 less the process file-creation mask.
#pragma once

#include <memory>

#include "export/audio/file_url.h"
#include "export/audio/os_status.h"

struct AVIOContext;

enum class CreateMode { ReplaceExisting, FailIfExists };

class OutputFile {
 public:
  static OSStatus create(const FileURL& url, CreateMode mode, std::unique_ptr<OutputFile>& out);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Seekable, so muxers can rewrite their headers at the end.
  AVIOContext* io() const { return io_; }

  // Flushes and closes; the first write, flush or close error.
  OSStatus close();

 private:
  OutputFile(int fd, AVIOContext* io) : fd_(fd), io_(io) {}
  int fd_;
  AVIOContext* io_;
};
