/*
 * Creates an output file through its own descriptor and wraps it in an FFmpeg AVIO context whose
 * write and seek callbacks go straight to that descriptor. create opens the file, allocates the
 * I/O buffer and then the context, and undoes each earlier step if a later one fails. close
 * flushes, reads the context's recorded error, frees the buffer and context, then closes the
 * descriptor, keeping the first failure. The context's opaque pointer is the address of fd_, so
 * the object must outlive every use of io().
 */
#include "export/audio/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "export/audio/status.h"

namespace {

constexpr int kIOBufferSize = 1 << 16;

// Loops because write may take fewer bytes than asked; EINTR retries, and any other failure
// returns as an FFmpeg error.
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
  // AVSEEK_SIZE asks for the file length: the end offset is found and the old position restored,
  // so the next write lands where it would have.
  if (whence == AVSEEK_SIZE) {
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (here < 0 || end < 0 || ::lseek(fd, here, SEEK_SET) < 0) {
      return AVERROR(errno);
    }
    return end;
  }
  // AVSEEK_FORCE is an FFmpeg hint bit that lseek does not know, so it is masked out.
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

}  // namespace

OSStatus OutputFile::create(const FileURL& url, CreateMode mode, std::unique_ptr<OutputFile>& out) {
  // FailIfExists adds O_EXCL, so an existing path fails with EEXIST, which statusFromErrno turns
  // into the permissions status.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == CreateMode::ReplaceExisting ? O_TRUNC : O_EXCL);
  const int fd = ::open(url.path.c_str(), flags, 0666);
  if (fd < 0) {
    return statusFromErrno(errno);
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) {
    ::close(fd);
    return statusFromErrno(ENOMEM);
  }
  // The object is made before the context so that &out->fd_ is a stable address to hand over as
  // opaque.
  out.reset(new OutputFile(fd, nullptr));
  out->io_ = avio_alloc_context(buffer, kIOBufferSize, 1, &out->fd_, nullptr, writeToFile, seekInFile);
  if (out->io_ == nullptr) {
    // The context was not made, so the buffer is still ours to free.
    av_free(buffer);
    out.reset();
    return statusFromErrno(ENOMEM);
  }
  return noErr;
}

OSStatus OutputFile::close() {
  OSStatus status = noErr;
  if (io_ != nullptr) {
    avio_flush(io_);
    status = statusFromAVError(io_->error);
    // Freed through the context's field, which holds the buffer the context is using.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    // A close failure is reported only when no write or flush failed first.
    if (::close(fd_) != 0 && status == noErr) {
      status = statusFromErrno(errno);
    }
    fd_ = -1;
  }
  return status;
}

OutputFile::~OutputFile() { close(); }
