#include "export/audiogram/font_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <woff2/decode.h>
#include <woff2/output.h>

#include "export/audiogram/failure.h"
#include "export/audiogram/whole_file.h"

namespace audiogram {
namespace {

// Far above any real font (large CJK collections are a few tens of MiB); keeps
// a hostile WOFF2 header from asking for gigabytes.
constexpr std::size_t kMaximumFontBytes = 256u << 20;

[[noreturn]] void failToLoad() { fail("Could not load an audiogram font resource"); }

enum class FontFileKind { sfnt, woff2, other };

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
  return signature == "wOF2" ? FontFileKind::woff2 : FontFileKind::other;
}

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

// Decodes the font into a sealed memory file and returns its /proc path.
std::string decodeIntoMemory(const std::string& woff2) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(woff2.data());
  const std::size_t size = woff2::ComputeWOFF2FinalSize(data, woff2.size());
  if (size == 0 || size > kMaximumFontBytes) failToLoad();
  std::vector<std::uint8_t> sfnt(size);
  woff2::WOFF2MemoryOut out(sfnt.data(), sfnt.size());
  if (!woff2::ConvertWOFF2ToTTF(data, woff2.size(), &out)) failToLoad();

  int fd = memfd_create("audiogram-font", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) failToLoad();
  if (!writeAll(fd, sfnt.data(), out.Size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    failToLoad();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

std::string fontFileForTextSystem(const std::string& path) {
  switch (kindOf(path)) {
    case FontFileKind::sfnt: return path;
    case FontFileKind::other: failToLoad();
    case FontFileKind::woff2: break;
  }
  std::string woff2;
  if (!readWholeFile(path, kMaximumFontBytes, &woff2)) failToLoad();

  // A decoded font stays open, under the same name, for the life of the
  // process: cairo and fontconfig cache faces by file name, so a descriptor
  // number must never come to name another font. Files with the same bytes
  // share one decoding.
  static std::mutex mutex;
  static std::map<std::string, std::string> decoded;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = decoded.find(woff2);
  if (found != decoded.end()) return found->second;
  std::string memoryPath = decodeIntoMemory(woff2);
  decoded.emplace(std::move(woff2), memoryPath);
  return memoryPath;
}

}  // namespace audiogram
