// The validated bootstrap line that main owns for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/json/json.h"

inline constexpr char kHelperVersion[] = "0.3.1";
inline constexpr std::int32_t kProtocolVersion = 4;

struct Bootstrap {
  std::string authToken;   // 32 to 4096 bytes
  std::string instanceId;  // 1 to 200 bytes
  std::int32_t parentPid = 0;
  std::string appVersion;            // "0.3.1"
  std::int32_t protocolVersion = 0;  // 4
  std::filesystem::path socketPath;
  std::filesystem::path pidPath;
  std::filesystem::path modelsRoot;  // canonical
};

// Checks the parsed bootstrap object in order, stopping at the first
// failure: key set, strings, versions, the live direct parent, path
// lengths, absolute paths in one private directory, neither path existing,
// and an existing models root (stored in canonical form). Creates nothing.
bool ValidateBootstrap(const corvane::json::Object& object, Bootstrap& bootstrap);

// Reads the one bootstrap line (no deadline, watching the process flags)
// and validates it.
bool ReadBootstrap(int fd, Bootstrap& bootstrap);
