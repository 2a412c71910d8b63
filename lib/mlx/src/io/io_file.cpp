/*
 * Thin binary-mode wrappers over std::ifstream and std::ofstream, each labelled with its path; the
 * writer truncates any existing file on open.
 */
#include "mlx/io/load.h"

namespace mlx::core::io {

FileReader::FileReader(std::string file_path)
    : is_(file_path, std::ios::binary), label_("file " + std::move(file_path)) {}

bool FileReader::is_open() const { return is_.is_open(); }
bool FileReader::good() const { return is_.good(); }
size_t FileReader::tell() { return static_cast<size_t>(is_.tellg()); }
void FileReader::seek(int64_t off, std::ios_base::seekdir way) {
  // Clearing the error flags first lets a reader that hit end of file seek and read again.
  is_.clear();
  is_.seekg(off, way);
}
void FileReader::read(char* data, size_t n) { is_.read(data, static_cast<std::streamsize>(n)); }
// Moves the stream to offset before reading, so later plain reads continue from offset plus n.
void FileReader::read(char* data, size_t n, size_t offset) {
  seek(static_cast<int64_t>(offset));
  read(data, n);
}
std::string FileReader::label() const { return label_; }

FileWriter::FileWriter(std::string file_path)
    : os_(file_path, std::ios::binary | std::ios::trunc), label_("file " + std::move(file_path)) {}

bool FileWriter::is_open() const { return os_.is_open(); }
bool FileWriter::good() const { return os_.good(); }
size_t FileWriter::tell() { return static_cast<size_t>(os_.tellp()); }
void FileWriter::seek(int64_t off, std::ios_base::seekdir way) { os_.seekp(off, way); }
void FileWriter::write(const char* data, size_t n) { os_.write(data, static_cast<std::streamsize>(n)); }
std::string FileWriter::label() const { return label_; }

}  // namespace mlx::core::io
