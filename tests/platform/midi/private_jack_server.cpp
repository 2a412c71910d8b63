#include "tests/platform/midi/private_jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

// libjack's metadata store (Berkeley DB) keeps allocations it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

namespace corvane::testing {
namespace {

void DropJackMessage(const char*) {}

std::string UniqueServerName() {
  static std::atomic<int> counter{0};
  return "corvane-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool ServerAnswers(const std::string& name) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open(
      "probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
      name.c_str());
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

// A server that went down with clients still attached leaves their
// semaphores and its segments in /dev/shm; they carry the server's name.
void RemoveLeftovers(const std::string& serverName) {
  const std::string marker = "_" + serverName + "_";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("jack", 0) == 0 && file.find(marker) != std::string::npos) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

bool Exited(pid_t pid, int* status) {
  const pid_t done = waitpid(pid, status, WNOHANG);
  return done == pid;
}

}  // namespace

bool ScopedJackServer::Start(int sampleRate, std::string* error) {
  jack_set_error_function(DropJackMessage);
  jack_set_info_function(DropJackMessage);
  name_ = UniqueServerName();
  const std::string rate = std::to_string(sampleRate);
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy",
                                   "-r",    rate,            "-p", "256"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    *error = "jackd could not be started: " + std::string(std::strerror(spawned));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ServerAnswers(name_)) {
    int status = 0;
    if (Exited(pid_, &status)) {
      pid_ = -1;
      *error = "jackd exited before it served clients (status " + std::to_string(status) + ")";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      *error = "jackd did not come up within 20 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  return true;
}

void ScopedJackServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Exited(pid_, &status)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  RemoveLeftovers(name_);
}

void UseServerThatIsNotRunning() {
  setenv("JACK_DEFAULT_SERVER", ("corvane-test-absent-" + std::to_string(getpid())).c_str(), 1);
}

}  // namespace corvane::testing
