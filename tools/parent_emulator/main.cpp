// corvane-parent-emulator: creates a private runtime directory, starts the
// helper as its direct child with a bootstrap line, sends requests one per
// connection and prints each response line.
//
//   corvane-parent-emulator --helper PATH --models-root DIR [--runtime-dir DIR]
//                           [--script FILE] [--wait] [REQUEST ...]
//
// Requests come from the script (one JSON line each; blank lines and lines
// starting with "#" are skipped), then from the command line. A request
// "sleep SECONDS" sends nothing and waits that long (a live session's run). Afterwards the
// helper gets SIGTERM, or with --wait is left to end on its own (after a
// "shutdown", a signal, or this program's death). Exits with the helper's
// exit code, or 1 when this program itself fails.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/parent_emulator/helper_child.h"
#include "tools/parent_emulator/request_client.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path helper;
  fs::path modelsRoot;
  fs::path runtimeDirectory;  // empty: a fresh temporary one, removed at the end
  fs::path script;
  bool wait = false;
  std::vector<std::string> requests;
};

int Fail(const std::string& message) {
  std::cerr << "corvane-parent-emulator: " << message << "\n";
  return 1;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--helper" && hasValue) {
      options.helper = argv[++i];
    } else if (argument == "--models-root" && hasValue) {
      options.modelsRoot = argv[++i];
    } else if (argument == "--runtime-dir" && hasValue) {
      options.runtimeDirectory = argv[++i];
    } else if (argument == "--script" && hasValue) {
      options.script = argv[++i];
    } else if (argument == "--wait") {
      options.wait = true;
    } else if (argument.starts_with("--")) {
      return false;
    } else {
      options.requests.emplace_back(argument);
    }
  }
  return !options.helper.empty() && !options.modelsRoot.empty();
}

bool ReadScript(const fs::path& script, std::vector<std::string>& requests) {
  std::ifstream file(script);
  if (!file) return false;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  requests.insert(requests.begin(), lines.begin(), lines.end());
  return true;
}

// The runtime directory, created private (mode 0700) as the application does.
bool CreateRuntimeDirectory(Options& options, bool& temporary) {
  temporary = options.runtimeDirectory.empty();
  if (temporary) {
    std::string pattern = (fs::temp_directory_path() / "corvane-runtime-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    options.runtimeDirectory = pattern;
    return true;
  }
  return mkdir(options.runtimeDirectory.c_str(), 0700) == 0 && chmod(options.runtimeDirectory.c_str(), 0700) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return Fail("usage: --helper PATH --models-root DIR [--runtime-dir DIR] [--script FILE] [--wait] [REQUEST ...]");
  }
  if (!options.script.empty() && !ReadScript(options.script, options.requests)) {
    return Fail("cannot read the script " + options.script.string());
  }
  bool temporary = false;
  if (!CreateRuntimeDirectory(options, temporary)) return Fail("cannot create the runtime directory");
  options.runtimeDirectory = fs::absolute(options.runtimeDirectory);

  const std::optional<std::string> token = RandomAuthToken();
  if (!token) return Fail("cannot make an auth token");
  std::string error;
  const std::optional<pid_t> helper =
      StartHelper({options.helper, options.runtimeDirectory, fs::absolute(options.modelsRoot), *token,
                   "parent-emulator-" + std::to_string(getpid())},
                  error);
  if (!helper) return Fail(error);

  int status = -1;
  bool helperEnded = !WaitUntilServing(*helper, options.runtimeDirectory, status);
  if (helperEnded && status == -1) {
    kill(*helper, SIGKILL);
    waitpid(*helper, &status, 0);
    return Fail("the helper did not start serving in time");
  }

  int number = 0;
  for (const std::string& text : options.requests) {
    if (helperEnded) break;
    if (text.starts_with("sleep ")) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(text.c_str() + 6)));
      continue;
    }
    const std::optional<std::string> response =
        SendRequest(SocketPathIn(options.runtimeDirectory), CompleteRequest(text, *token, ++number), error);
    if (!response) {
      std::cerr << "corvane-parent-emulator: request " << number << ": " << error << "\n";
    } else if (response->empty()) {
      std::cerr << "corvane-parent-emulator: request " << number << " was closed unanswered\n";
    } else {
      std::cout << *response << std::flush;
    }
  }

  if (!helperEnded) {
    if (!options.wait) kill(*helper, SIGTERM);
    while (waitpid(*helper, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const int exitCode = ExitCodeOf(status);
  std::cerr << "corvane-parent-emulator: the helper exited with code " << exitCode << "\n";
  if (temporary) {
    std::error_code ignored;
    fs::remove_all(options.runtimeDirectory, ignored);
  }
  return exitCode;
}
