// The validated bootstrap line that main owns for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct Bootstrap {
  std::string authToken;   // 32 to 4096 bytes
  std::string instanceId;  // 1 to 200 bytes
  std::int32_t parentPid = 0;
  std::string appVersion;  // "0.3.1"
  std::int32_t protocolVersion = 0;  // 4
  std::filesystem::path socketPath;
  std::filesystem::path pidPath;
  std::filesystem::path modelsRoot;  // canonical
};
