/*
 * Defines abstract byte-source and byte-sink interfaces along with implementations backed by file
 * streams, so loaders and savers can work through one interface. Reader supports both sequential
 * reads and reads at an explicit offset. seek and tell follow iostream conventions, and seekdir
 * defaults to the start. label returns a string naming the source or sink.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <string>

namespace mlx::core::io {

class Reader {
 public:
  virtual bool is_open() const = 0;
  virtual bool good() const = 0;
  virtual size_t tell() = 0;
  // off is signed so that seeking relative to the current position or the end can move backward.
  virtual void seek(int64_t off, std::ios_base::seekdir way = std::ios_base::beg) = 0;
  virtual void read(char* data, size_t n) = 0;
  // This overload takes an explicit offset, while the two-argument form reads from the current
  // position.
  virtual void read(char* data, size_t n, size_t offset) = 0;
  virtual std::string label() const = 0;
  virtual ~Reader() = default;
};

class Writer {
 public:
  virtual bool is_open() const = 0;
  virtual bool good() const = 0;
  virtual size_t tell() = 0;
  virtual void seek(int64_t off, std::ios_base::seekdir way = std::ios_base::beg) = 0;
  virtual void write(const char* data, size_t n) = 0;
  virtual std::string label() const = 0;
  virtual ~Writer() = default;
};

class FileReader : public Reader {
 public:
  explicit FileReader(std::string file_path);
  bool is_open() const override;
  bool good() const override;
  size_t tell() override;
  void seek(int64_t off, std::ios_base::seekdir way = std::ios_base::beg) override;
  void read(char* data, size_t n) override;
  void read(char* data, size_t n, size_t offset) override;
  std::string label() const override;

 private:
  // Each reader owns its std::ifstream. label_ holds the text that label returns.
  std::ifstream is_;
  std::string label_;
};

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::string file_path);
  bool is_open() const override;
  bool good() const override;
  size_t tell() override;
  void seek(int64_t off, std::ios_base::seekdir way = std::ios_base::beg) override;
  void write(const char* data, size_t n) override;
  std::string label() const override;

 private:
  // The writer owns its std::ofstream the same way the reader owns its input stream.
  std::ofstream os_;
  std::string label_;
};

}  // namespace mlx::core::io
