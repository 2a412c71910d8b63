/*
 * Launches the helper as a direct child and watches it come up. RandomAuthToken makes the token
 * that goes into the bootstrap JSON. StartHelper forks, points the child's standard input at a
 * pipe, execs "<helper> serve" and writes the bootstrap line into that pipe. WaitUntilServing then
 * polls both the child's exit and the pid file in the runtime directory, and ExitCodeOf turns the
 * wait status from either into a shell-style code. WaitUntilServing must get the pid StartHelper
 * returned, since it reaps that child if it exits early.
 */
#include "tools/parent_emulator/helper_child.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/json/json.h"

namespace json = corvane::json;

namespace {

// How long WaitUntilServing polls, in 5 ms sleeps, before it gives up and leaves exitStatus as the
// caller set it.
constexpr std::chrono::seconds kServeTimeout{30};

// Loops because write may take only part of the bytes. EINTR retries; any other failure or a
// zero-byte write returns false with the rest unwritten.
bool WriteEverything(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

// Fails rather than falling back when getrandom returns fewer than 32 bytes. Each byte gives two
// digits, high nibble first, so 0x3f becomes "3f".
std::optional<std::string> RandomAuthToken() {
  unsigned char bytes[32];
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 15]);
  }
  return token;
}

std::optional<pid_t> StartHelper(const HelperLaunch& launch, std::string& error) {
  // The socket and pid paths come from the same helpers the emulator later uses to connect and to
  // wait, so both sides agree on them.
  const json::Object bootstrap{
      {"authToken", json::Value(launch.authToken)},
      {"instanceId", json::Value(launch.instanceId)},
      {"parentPid", json::Value(static_cast<std::int64_t>(getpid()))},
      {"appVersion", json::Value("0.3.1")},
      {"protocolVersion", json::Value(4)},
      {"socketPath", json::Value(SocketPathIn(launch.runtimeDirectory).string())},
      {"pidPath", json::Value(PidPathIn(launch.runtimeDirectory).string())},
      {"modelsRoot", json::Value(launch.modelsRoot.string())},
  };
  const std::optional<std::string> line = json::Encode(json::Value(bootstrap));
  if (!line) {
    error = "the bootstrap line cannot be encoded";
    return std::nullopt;
  }

  int input[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd helper. dup2 in the child gives stdin a copy
  // without the flag, so only that copy survives execv.
  if (pipe2(input, O_CLOEXEC) != 0) {
    error = "cannot create the helper's input pipe";
    return std::nullopt;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(input[0]);
    close(input[1]);
    error = "cannot start the helper";
    return std::nullopt;
  }
  if (child == 0) {
    // Runs only in the forked child. _exit(127) skips the parent's atexit handlers and destructors
    // when dup2 or execv fails.
    if (dup2(input[0], STDIN_FILENO) < 0) _exit(127);
    const std::string helper = launch.helper.string();
    char* const arguments[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("serve"), nullptr};
    execv(helper.c_str(), arguments);
    _exit(127);
  }
  // The parent closes its read end, so once input[1] is closed too the helper sees end of file
  // after the single bootstrap line.
  close(input[0]);
  // A helper that refused its bootstrap may be gone before the write ends.
  WriteEverything(input[1], *line);
  close(input[1]);
  return child;
}

bool WaitUntilServing(pid_t helper, const std::filesystem::path& runtimeDirectory, int& exitStatus) {
  const auto deadline = std::chrono::steady_clock::now() + kServeTimeout;
  const std::string pidPath = PidPathIn(runtimeDirectory).string();
  // Each round checks the child's exit before the pid file, so an early exit is reported rather
  // than missed. WNOHANG keeps waitpid from blocking. A timeout also returns false, but exitStatus
  // is left untouched.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(helper, &status, WNOHANG) == helper) {
      exitStatus = status;
      return false;
    }
    struct stat pidFile {};
    // The pid file is written completely before the helper serves.
    if (stat(pidPath.c_str(), &pidFile) == 0 && pidFile.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A status that is neither an exit nor a signal, such as a stopped child, maps to 1. For example,
// death by SIGTERM (15) gives 143.
int ExitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}
