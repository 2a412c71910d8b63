// The helper as the parent application runs it: a direct child with the
// bootstrap line on its standard input.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

struct HelperLaunch {
  std::filesystem::path helper;
  std::filesystem::path runtimeDirectory;  // already created, mode 0700
  std::filesystem::path modelsRoot;
  std::string authToken;
  std::string instanceId;
};

inline std::filesystem::path SocketPathIn(const std::filesystem::path& runtimeDirectory) {
  return runtimeDirectory / "helper.sock";
}
inline std::filesystem::path PidPathIn(const std::filesystem::path& runtimeDirectory) {
  return runtimeDirectory / "helper.pid";
}

// 32 random bytes as 64 lowercase hexadecimal digits.
std::optional<std::string> RandomAuthToken();

// Starts "<helper> serve" and writes its bootstrap line; the child's pid.
std::optional<pid_t> StartHelper(const HelperLaunch& launch, std::string& error);

// Waits until the helper has written its pid file (it is serving then). An
// exit before that is stored in exitStatus and returns false.
bool WaitUntilServing(pid_t helper, const std::filesystem::path& runtimeDirectory, int& exitStatus);

// waitpid's status as a shell shows it: the exit code, or 128 + the signal.
int ExitCodeOf(int waitStatus);
