// Names of the AXO7 state banks: final names ("bank-1.safetensors"), the save
// (staging) names the helper writes for the parent, and the staging names of
// either writer (the parent application's and the Audio Unit plug-in's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The largest bank or staging file accepted, in bytes.
inline constexpr std::int64_t kMaxBankBytes = 67108864;

// "bank-" + (slot + 1) + ".safetensors"; callers pass slots 0 to 2.
std::string Axo7BankName(int slot);

// ".bank-" + (slot + 1) + "." + canonical UUID + ".partial.safetensors"
// (64 bytes), for slots 0 to 2 only.
bool IsAxo7BankSaveName(std::string_view name, int slot);

// "." + UUID + ".partial.safetensors" (the plug-in's form) or
// ".bank-" + digit 1 to 3 + "." + UUID + ".partial.safetensors".
bool IsAxo7BankStagingName(std::string_view name);

// 36 bytes: hexadecimal digits with "-" at positions 8, 13, 18 and 23.
bool IsCanonicalUuid(std::string_view text);

bool HasSafetensorsExtension(const std::filesystem::path& file);

// A model id usable as one path component: 1 to 128 bytes, equal to its own
// file name, neither "." nor "..".
bool IsBankModelIdComponent(std::string_view modelId);
