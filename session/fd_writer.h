#pragma once

#include <mlx/io/load.h>

#include <cstdint>
#include <ios>
#include <string>

// An MLX stream writer over a descriptor the caller owns, so state is written
// into the very file that was created, never through a name looked up again.
class FdWriter : public mlx::core::io::Writer {
 public:
  FdWriter(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}

  bool is_open() const override { return fd_ >= 0; }
  bool good() const override { return good_; }
  size_t tell() override;
  void seek(int64_t off, std::ios_base::seekdir way = std::ios_base::beg) override;
  void write(const char* data, size_t n) override;
  std::string label() const override { return label_; }

 private:
  int fd_;
  std::string label_;
  bool good_ = true;
};
