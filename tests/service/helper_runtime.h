// A private runtime directory (0700) for the helper's socket and pid file, a
// models root, and the bootstrap line that names them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "tests/service/temp_dir_entries.h"

// Each test gets its own ScopedTempDir holding a runtime directory and a models directory;
// ValidBootstrap names both, and tests derive their bad or alternative starts by changing one
// field of it.
class HelperRuntime : public testing::Test {
 protected:
  void SetUp() override {
    runtime_ = MakeDirectory(temp_, "runtime");
    // Owner-only 0700; the refused "shared directory 0755" case shows that a directory open to
    // others would fail the bootstrap.
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    models_ = MakeDirectory(temp_, "models");
  }

  std::filesystem::path SocketPath() const { return runtime_ / "helper.sock"; }
  std::filesystem::path PidPath() const { return runtime_ / "helper.pid"; }

  corvane::json::Object ValidBootstrap() const {
    namespace json = corvane::json;
    // Exactly these eight keys: the ninth-key and missing-key cases are refused; parentPid is this
    // process because HelperProcess starts the helper as its direct child.
    return json::Object{
        {"authToken", json::Value(kToken)},
        {"instanceId", json::Value("instance-1")},
        {"parentPid", json::Value(static_cast<std::int64_t>(getpid()))},
        {"appVersion", json::Value("0.3.1")},
        {"protocolVersion", json::Value(4)},
        {"socketPath", json::Value(SocketPath().string())},
        {"pidPath", json::Value(PidPath().string())},
        {"modelsRoot", json::Value(models_.string())},
    };
  }

  // Sorted so comparisons against fixed vectors such as {"helper.pid", "helper.sock"} do not
  // depend on directory order; directory_iterator throws if runtime_ does not exist.
  std::vector<std::string> RuntimeEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // 38 characters, against the 31-character token refused in the bootstrap cases.
  static constexpr char kToken[] = "0123456789abcdef0123456789abcdef-token";

  ScopedTempDir temp_;
  std::filesystem::path runtime_;
  std::filesystem::path models_;
};
