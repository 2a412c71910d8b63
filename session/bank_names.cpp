/*
 * Builds and recognises bank file names, canonical UUIDs and single-component model ids, by checks
 * on length, prefix and suffix only.
 */
#include "session/bank_names.h"

namespace {

// 20 bytes long, which gives the length checks below.
constexpr std::string_view kStagingSuffix = ".partial.safetensors";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsBankSlotDigit(char c) { return c >= '1' && c <= '3'; }

}  // namespace

// The slot is not range-checked here; for example, slot 2 gives "bank-3.safetensors".
std::string Axo7BankName(int slot) { return "bank-" + std::to_string(slot + 1) + ".safetensors"; }

bool IsCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dashPosition = i == 8 || i == 13 || i == 18 || i == 23;
    // Hexadecimal digits of either case are accepted.
    if (dashPosition ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool IsAxo7BankSaveName(std::string_view name, int slot) {
  // 64 bytes = 8 for ".bank-N." + 36 for the UUID + 20 for the suffix.
  if (slot < 0 || slot > 2 || name.size() != 64) return false;
  const std::string prefix = ".bank-" + std::to_string(slot + 1) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(kStagingSuffix)) return false;
  // With the length fixed and both ends matched, the 36 bytes between them must be the UUID.
  return IsCanonicalUuid(name.substr(prefix.size(), 36));
}

bool IsAxo7BankStagingName(std::string_view name) {
  // More than 20 bytes, so the part before the suffix is not empty.
  if (name.size() <= 20 || !name.ends_with(kStagingSuffix)) return false;
  std::string_view stem = name.substr(0, name.size() - kStagingSuffix.size());
  // 37 bytes = "." + UUID; 44 below = ".bank-N." + UUID.
  if (stem.size() == 37) return stem[0] == '.' && IsCanonicalUuid(stem.substr(1));
  if (stem.size() == 44) {
    return stem.starts_with(".bank-") && IsBankSlotDigit(stem[6]) && stem[7] == '.' && IsCanonicalUuid(stem.substr(8));
  }
  return false;
}

// Only the last extension counts, so "x.partial.safetensors" also passes.
bool HasSafetensorsExtension(const std::filesystem::path& file) { return file.extension() == ".safetensors"; }

bool IsBankModelIdComponent(std::string_view modelId) {
  if (modelId.empty() || modelId.size() > 128) return false;
  if (modelId == "." || modelId == "..") return false;
  // One component has no separator; a NUL byte would cut the name short.
  return modelId.find('/') == std::string_view::npos && modelId.find('\0') == std::string_view::npos;
}
