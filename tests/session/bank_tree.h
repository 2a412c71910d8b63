// A data root with the AXO7 bank directory of one model, every directory
// owned by the user with mode 0755.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

inline constexpr const char* kTestModelId = "ilvaro-realtime-2-small";
inline constexpr const char* kTestUuid = "00112233-4455-6677-8899-aabbccddeeff";

inline std::filesystem::path BankDirectoryOf(const std::filesystem::path& root,
                                             const std::string& modelId = kTestModelId) {
  return root / "Library" / "instruments" / "axo7" / "banks" / modelId;
}

inline std::filesystem::path MakeBankTree(const std::filesystem::path& root, const std::string& modelId = kTestModelId);

// Creates the data root itself (mode 0755) and its bank tree.
inline std::filesystem::path MakeDataRootWithBankTree(const std::filesystem::path& root) {
  std::filesystem::create_directory(root);
  ::chmod(root.c_str(), 0755);
  return MakeBankTree(root, kTestModelId);
}

inline std::filesystem::path MakeBankTree(const std::filesystem::path& root, const std::string& modelId) {
  std::filesystem::path bank = BankDirectoryOf(root, modelId);
  std::filesystem::create_directories(bank);
  for (std::filesystem::path p = bank; p != root.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  return bank;
}
