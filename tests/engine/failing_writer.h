#pragma once

#include <mlx/io/load.h>

#include <cstdint>
#include <ios>
#include <string>

namespace ilvarort::core::testing {

// A stream on a full disk: it is open, and every write fails without a word
// until someone asks good().
class FailingWriter : public mlx::core::io::Writer {
 public:
  bool is_open() const override { return true; }
  bool good() const override { return !failed_; }
  size_t tell() override { return 0; }
  void seek(int64_t, std::ios_base::seekdir = std::ios_base::beg) override {}
  void write(const char*, size_t n) override { failed_ = failed_ || n > 0; }
  std::string label() const override { return "full disk"; }

 private:
  bool failed_ = false;
};

}  // namespace ilvarort::core::testing
