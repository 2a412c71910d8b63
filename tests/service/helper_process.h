// The helper program run by the test as its direct parent: standard input
// from a pipe, standard output and standard error collected together.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The child's exit code (128 + the signal for a killed one), or -1 when it is
// still running after the timeout.
inline int WaitForExitCode(pid_t child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& arguments) {
    signal(SIGPIPE, SIG_IGN);  // a helper that has left must not end the test
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      dup2(output[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(CORVANE_HELPER_PATH)};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(CORVANE_HELPER_PATH, argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }
  ~HelperProcess() {
    if (pid_ > 0 && exitCode_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (output_ >= 0) close(output_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  void Write(std::string_view bytes) {
    if (input_ >= 0) {
      EXPECT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (exitCode_ < 0) exitCode_ = WaitForExitCode(pid_, timeout);
    return exitCode_;
  }

  // Everything the helper wrote, once it has exited.
  std::string Output() {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(output_, buffer, sizeof(buffer))) != 0;) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

  // True once the helper has installed its SIGTERM handler, so a SIGTERM is
  // a request to stop rather than the default death.
  bool WaitForSignalHandler() const {
    const std::string statusPath = "/proc/" + std::to_string(pid_) + "/status";
    for (int attempt = 0; attempt < 2000; ++attempt) {
      FILE* status = fopen(statusPath.c_str(), "r");
      if (status == nullptr) return false;
      char line[256];
      unsigned long long caught = 0;
      while (fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "SigCgt: %llx", &caught) == 1) break;
      }
      fclose(status);
      if ((caught & (1ull << (SIGTERM - 1))) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exitCode_ = -1;
};
