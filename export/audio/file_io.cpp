#include "export/audio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "export/audio/status.h"

namespace {

constexpr int kIOBufferSize = 1 << 16;

int readFromFile(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, data, static_cast<size_t>(size));
    if (n > 0) {
      return static_cast<int>(n);
    }
    if (n == 0) {
      return AVERROR_EOF;
    }
    if (errno != EINTR) {
      return AVERROR(errno);
    }
  }
}

int writeToFile(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, static_cast<size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return AVERROR(errno);
    }
    written += static_cast<int>(n);
  }
  return written;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (here < 0 || end < 0 || ::lseek(fd, here, SEEK_SET) < 0) {
      return AVERROR(errno);
    }
    return end;
  }
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

// Closes a descriptor that will not be used, passing the status on.
OSStatus abandon(int fd, OSStatus status) {
  ::close(fd);
  return status;
}

// Opens without blocking, so a FIFO without its other end or a device
// cannot hold the program, and refuses anything but a regular file before
// a byte moves; then the descriptor blocks as usual.
OSStatus openRegularFile(const std::string& path, int flags, int& fd, struct stat& info) {
  fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    // ENXIO: a FIFO opened for writing with no reader, or a socket.
    return errno == ENXIO ? kAudioFileUnsupportedFileTypeError : statusFromErrno(errno);
  }
  if (::fstat(fd, &info) != 0) {
    return abandon(fd, statusFromErrno(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return abandon(fd, kAudioFileUnsupportedFileTypeError);
  }
  const int current = ::fcntl(fd, F_GETFL);
  if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
    return abandon(fd, statusFromErrno(errno));
  }
  return noErr;
}

}  // namespace

OSStatus FileIO::openForReading(const FileURL& url, std::unique_ptr<FileIO>& out) {
  int fd = -1;
  struct stat info {};
  if (OSStatus status = openRegularFile(url.path, O_RDONLY, fd, info); status != noErr) {
    return status;
  }
  return attach(fd, info, false, out);
}

OSStatus FileIO::create(const FileURL& url, CreateMode mode, const FileIdentity& kept, std::unique_ptr<FileIO>& out) {
  const bool replacing = mode == CreateMode::ReplaceExisting;
  int fd = -1;
  struct stat info {};
  // Never O_TRUNC: an existing file is truncated only once the descriptor
  // shows it is not the one kept, whatever the path named before.
  if (OSStatus status = openRegularFile(url.path, O_WRONLY | O_CREAT | (replacing ? 0 : O_EXCL), fd, info);
      status != noErr) {
    // A kept file we may not write to is still refused in plain words.
    return replacing && pathNamesFile(url.path, kept) ? kOutputIsKeptFileError : status;
  }
  if (identityOf(info) == kept) {
    return abandon(fd, kOutputIsKeptFileError);
  }
  if (replacing && ::ftruncate(fd, 0) != 0) {
    return abandon(fd, statusFromErrno(errno));
  }
  return attach(fd, info, true, out);
}

OSStatus FileIO::attach(int fd, const struct stat& info, bool writable, std::unique_ptr<FileIO>& out) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) {
    return abandon(fd, statusFromErrno(ENOMEM));
  }
  out.reset(new FileIO(fd, identityOf(info)));
  out->io_ = avio_alloc_context(buffer, kIOBufferSize, writable ? 1 : 0, &out->fd_, writable ? nullptr : readFromFile,
                                writable ? writeToFile : nullptr, seekInFile);
  if (out->io_ == nullptr) {
    av_free(buffer);
    out.reset();
    return statusFromErrno(ENOMEM);
  }
  return noErr;
}

OSStatus FileIO::close() {
  OSStatus status = noErr;
  if (io_ != nullptr) {
    if (io_->write_flag != 0) {
      avio_flush(io_);
    }
    status = statusFromAVError(io_->error);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && status == noErr) {
      status = statusFromErrno(errno);
    }
    fd_ = -1;
  }
  return status;
}

FileIO::~FileIO() { close(); }
