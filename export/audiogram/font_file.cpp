/*
 * Gives FreeType, HarfBuzz and fontconfig a readable path for each manifest font file.
 * fontFileForTextSystem checks the first four bytes: sfnt files and collections are returned
 * unchanged. WOFF input is rebuilt into an sfnt by decodeWoff, which inflates its zlib tables and
 * writes a fresh table directory, and WOFF2 input is converted by the woff2 library. The result
 * goes into a sealed memory file whose /proc path is returned. A process-wide map keyed by the
 * packed bytes, guarded by a mutex, returns the same path for repeated contents and keeps each
 * descriptor open.
 */
#include "export/audiogram/font_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include <woff2/decode.h>
#include <woff2/output.h>
#include <zlib.h>

#include "export/audiogram/big_endian.h"
#include "export/audiogram/failure.h"
#include "export/audiogram/whole_file.h"

namespace audiogram {
namespace {

// Far above any real font (large CJK collections are a few tens of MiB); keeps
// a hostile WOFF2 header from asking for gigabytes.
constexpr std::size_t kMaximumFontBytes = 256u << 20;

[[noreturn]] void failToLoad() { fail("Could not load an audiogram font resource"); }

enum class FontFileKind { sfnt, woff, woff2, other };

// An unopenable file or a short read counts as other; pread is retried when a signal interrupts
// it.
FontFileKind kindOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FontFileKind::other;
  char tag[4];
  ssize_t count;
  do {
    count = pread(fd, tag, sizeof tag, 0);
  } while (count < 0 && errno == EINTR);
  close(fd);
  if (count != sizeof tag) return FontFileKind::other;
  const std::string signature(tag, sizeof tag);
  if (signature == std::string("\0\1\0\0", 4) || signature == "OTTO" || signature == "true" || signature == "ttcf") {
    return FontFileKind::sfnt;
  }
  if (signature == "wOFF") return FontFileKind::woff;
  return signature == "wOF2" ? FontFileKind::woff2 : FontFileKind::other;
}

// Loops over partial writes; a write of zero bytes counts as failure, so the loop cannot spin.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool decodeWoff2(const std::string& woff2, std::string* sfnt) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(woff2.data());
  // Bounds the decoded size before anything is allocated. The output buffer gets exactly that size
  // and is then trimmed to the bytes actually written.
  const std::size_t size = woff2::ComputeWOFF2FinalSize(data, woff2.size());
  if (size == 0 || size > kMaximumFontBytes) return false;
  sfnt->assign(size, '\0');
  woff2::WOFF2MemoryOut out(reinterpret_cast<std::uint8_t*>(sfnt->data()), sfnt->size());
  if (!woff2::ConvertWOFF2ToTTF(data, woff2.size(), &out)) return false;
  sfnt->resize(out.Size());
  return true;
}

// Writes the low width bytes of value at offset at, most significant byte first, into bytes that
// must already exist; for example, 0x0102 with width 2 gives 0x01 0x02.
void writeBigEndian(std::string* bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i, ++at) (*bytes)[at] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// WOFF 1.0 keeps each table as it is or compressed with zlib behind a table
// directory of its own; the sfnt is the inflated tables, four-byte aligned,
// behind an sfnt table directory.
bool decodeWoff(const std::string& woff, std::string* sfnt) {
  constexpr std::size_t kHeaderBytes = 44;
  constexpr std::size_t kEntryBytes = 20;
  if (woff.size() < kHeaderBytes) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(woff.data());
  const std::uint32_t tables = readBigEndian(bytes + 12, 2);
  const std::size_t directoryBytes = 12 + 16 * std::size_t{tables};
  // The whole WOFF table directory must be present before any entry is read.
  if (tables == 0 || woff.size() < kHeaderBytes + kEntryBytes * tables) return false;
  std::uint64_t sfntBytes = directoryBytes;
  for (std::uint32_t i = 0; i < tables; ++i) {
    // Each table's original length is rounded up to four bytes (13 becomes 16) and summed in 64
    // bits, so the size cap is checked before building starts.
    sfntBytes += (std::uint64_t{readBigEndian(bytes + kHeaderBytes + kEntryBytes * i + 12, 4)} + 3) & ~std::uint64_t{3};
  }
  if (sfntBytes > kMaximumFontBytes) return false;

  // Finds the largest power of two not above the table count, for the sfnt search fields. For
  // example, 11 tables give 8 entries and selector 3, so searchRange is 128 and rangeShift is 176
  // − 128 = 48.
  std::uint32_t searchEntries = 1;
  int entrySelector = 0;
  while (searchEntries * 2 <= tables) {
    searchEntries *= 2;
    ++entrySelector;
  }
  sfnt->assign(directoryBytes, '\0');
  sfnt->reserve(sfntBytes);
  writeBigEndian(sfnt, 0, readBigEndian(bytes + 4, 4), 4);  // the flavour
  writeBigEndian(sfnt, 4, tables, 2);
  writeBigEndian(sfnt, 6, searchEntries * 16, 2);
  writeBigEndian(sfnt, 8, static_cast<std::uint32_t>(entrySelector), 2);
  writeBigEndian(sfnt, 10, tables * 16 - searchEntries * 16, 2);
  for (std::uint32_t i = 0; i < tables; ++i) {
    const std::size_t entry = kHeaderBytes + kEntryBytes * i;
    const std::uint32_t offset = readBigEndian(bytes + entry + 4, 4);
    const std::uint32_t storedBytes = readBigEndian(bytes + entry + 8, 4);
    const std::uint32_t tableBytes = readBigEndian(bytes + entry + 12, 4);
    // The stored bytes must lie inside the file, and compressed data may not be longer than its
    // table.
    if (offset > woff.size() || storedBytes > woff.size() - offset || storedBytes > tableBytes) return false;
    const std::size_t record = 12 + 16 * std::size_t{i};
    sfnt->replace(record, 4, woff, entry, 4);           // tag
    sfnt->replace(record + 4, 4, woff, entry + 16, 4);  // checksum
    // The table's offset is the current sfnt length, which is exactly where its data is appended
    // next.
    writeBigEndian(sfnt, record + 8, static_cast<std::uint32_t>(sfnt->size()), 4);
    writeBigEndian(sfnt, record + 12, tableBytes, 4);
    const std::size_t start = sfnt->size();
    // Equal stored and original lengths mean the table was stored uncompressed.
    if (storedBytes == tableBytes) {
      sfnt->append(woff, offset, storedBytes);
    } else {
      sfnt->resize(start + tableBytes);
      uLongf inflated = tableBytes;
      // Fails unless zlib succeeds and inflates to exactly the declared length.
      if (uncompress(reinterpret_cast<Bytef*>(sfnt->data() + start), &inflated,
                     reinterpret_cast<const Bytef*>(woff.data() + offset), storedBytes) != Z_OK ||
          inflated != tableBytes) {
        return false;
      }
    }
    // Zero padding to a multiple of four keeps the next table's offset aligned.
    sfnt->resize((sfnt->size() + 3) & ~std::size_t{3}, '\0');
  }
  return true;
}

// Puts the font into a sealed memory file and returns its /proc path.
std::string sealedMemoryFile(const std::string& sfnt) {
  // The descriptor stays open, since the /proc path is valid only while it is. The seals forbid
  // any later change to its size or contents.
  int fd = memfd_create("audiogram-font", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) failToLoad();
  if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(sfnt.data()), sfnt.size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    failToLoad();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

std::string fontFileForTextSystem(const std::string& path) {
  const FontFileKind kind = kindOf(path);
  if (kind == FontFileKind::sfnt) return path;
  if (kind == FontFileKind::other) failToLoad();
  std::string packed;
  // Reading is capped at the same limit used for decoded fonts.
  if (!readWholeFile(path, kMaximumFontBytes, &packed)) failToLoad();

  // A decoded font stays open, under the same name, for the life of the
  // process: cairo and fontconfig cache faces by file name, so a descriptor
  // number must never come to name another font. Files with the same bytes
  // share one decoding.
  static std::mutex mutex;
  static std::map<std::string, std::string> decoded;
  std::lock_guard<std::mutex> lock(mutex);
  // The key is the whole file content, so different paths with identical bytes share one memory
  // file.
  auto found = decoded.find(packed);
  if (found != decoded.end()) return found->second;
  std::string sfnt;
  if (!(kind == FontFileKind::woff ? decodeWoff(packed, &sfnt) : decodeWoff2(packed, &sfnt))) failToLoad();
  std::string memoryPath = sealedMemoryFile(sfnt);
  // Only successful decodings are recorded, because every failure throws before this line.
  decoded.emplace(std::move(packed), memoryPath);
  return memoryPath;
}

}  // namespace audiogram
