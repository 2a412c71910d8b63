/*
 * Runs a private jackd with the dummy driver for each test and points JACK clients at it. At
 * static initialization the process moves into its own mount namespace with a fresh tmpfs
 * /dev/shm. Start refuses to run without that namespace or without jackd in PATH. It then spawns
 * jackd under setpriv with stdio on /dev/null, polls with a probe client until the server answers,
 * and sets JACK_DEFAULT_SERVER so clients opened later reach it. Kill sends SIGTERM, then SIGKILL
 * after 5 s.
 */
#include "tests/platform/midi/private_jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawnp so that jackd inherits the test's environment.
extern char** environ;

// libjack's metadata store (Berkeley DB) keeps allocations it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }

namespace corvane::testing {
namespace {

// JACK keeps its sockets, segments, semaphores and one metadata database
// per user in /dev/shm, and a process that closes its last client may tear
// that database down under another process that opens one. So a test
// process that runs JACK servers gets a mount namespace of its own with an
// empty /dev/shm, made before any thread exists; it goes with the process.
std::string& PrivateShmError() {
  // A function-local static is constructed on first use, so it exists before gHasPrivateShm's
  // initializer writes to it, whatever the order of static initialization.
  static std::string error;
  return error;
}

bool MakePrivateShm() {
  auto fail = [](const char* step) {
    PrivateShmError() = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
  // Making every mount private keeps the tmpfs below from propagating back into the parent
  // namespace's /dev/shm.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount --make-rprivate /");
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return fail("mount tmpfs /dev/shm");
  }
  return true;
}

// Start checks this and reports PrivateShmError, so the failure shows in the test instead of
// aborting at load.
const bool gHasPrivateShm = MakePrivateShm();

// Installed as libjack's error and info handler, so JACK's messages never reach stdout or stderr.
void DropJackMessage(const char*) {}

std::string UniqueServerName() {
  static std::atomic<int> counter{0};
  // The pid plus a counter keeps names unique across processes and across repeated Starts, giving
  // corvane-test-4242-0, then corvane-test-4242-1.
  return "corvane-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool InPath(const std::string& program) {
  // An unset PATH yields no directories, so the answer is false.
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool ServerAnswers(const std::string& name) {
  jack_status_t status{};
  jack_client_t* probe =
      jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name.c_str());
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

// With WNOHANG, waitpid returns 0 while the child runs, so this is true only once the child has
// exited and been reaped.
bool Exited(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

}  // namespace

bool ScopedJackServer::Start(int sampleRate, std::string* error, int playbackPorts) {
  if (!gHasPrivateShm) {
    *error = "no private /dev/shm for the JACK server: " + PrivateShmError();
    return false;
  }
  if (!InPath("jackd")) {
    *error = "jackd is not installed (not found in PATH)";
    return false;
  }
  // Installed before any client opens, so that even the probe's failures are silent.
  jack_set_error_function(DropJackMessage);
  jack_set_info_function(DropJackMessage);
  name_ = UniqueServerName();
  // The server dies with the test, even when the test crashes.
  std::vector<std::string> args = {"setpriv", "--pdeathsig",   "KILL", "--",
                                   "jackd",   "--no-realtime", "-n",   name_,
                                   "-d",      "dummy",         "-r",   std::to_string(sampleRate),
                                   "-p",      "256",           "-P",   std::to_string(playbackPorts)};
  std::vector<char*> argv;
  // data() gives writable pointers into args, which outlives the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp searches PATH for setpriv and returns an error number instead of setting errno,
  // which is why spawned is passed to strerror.
  const int spawned = posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    *error = "jackd could not be started: " + std::string(std::strerror(spawned));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ServerAnswers(name_)) {
    int status = 0;
    // A jackd that fails to start exits early; it is reaped and reported here instead of waiting
    // out the 20 s.
    if (Exited(pid_, &status)) {
      pid_ = -1;
      *error = "jackd exited before it served clients (status " + std::to_string(status) + ")";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Kill also reaps the process and resets pid_.
      Kill();
      *error = "jackd did not come up within 20 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Overwriting replaces the name from an earlier Start in the same process.
  setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  return true;
}

void ScopedJackServer::Kill() {
  // Covers a server that was never started or was already killed, so a second Kill returns at
  // once.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!Exited(pid_, &status)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // A blocking wait after SIGKILL reaps the process so it leaves no zombie.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void UseServerThatIsNotRunning() {
  setenv("JACK_DEFAULT_SERVER", ("corvane-test-absent-" + std::to_string(getpid())).c_str(), 1);
}

}  // namespace corvane::testing
