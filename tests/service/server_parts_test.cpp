// The pieces of serve mode that can be checked inside one process: the
// bounded reply write, the pid file's exclusive creation and the watchdog.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core/process_flags.h"
#include "service/bounded_write.h"
#include "service/parent_watchdog.h"
#include "service/pid_file.h"
#include "service/signals.h"
#include "service/socket_owner.h"
#include "tests/service/temp_dir_entries.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Nothing reads the nonblocking pair and 8 MiB cannot fit in the socket buffers, so the write must
// stall. The time taken shows the function waits out the whole 200 ms bound rather than failing at
// the first EAGAIN, then stops well before two seconds.
TEST(WriteAllWithin, GivesUpOnAPeerThatDoesNotReadOnceTheBoundHasPassed) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const std::string large(8 << 20, 'x');  // far more than the socket buffers hold
  const Clock::time_point started = Clock::now();
  EXPECT_FALSE(WriteAllWithin(pair[0], large, milliseconds(200)));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(2000));
  close(pair[0]);
  close(pair[1]);
}

TEST(WriteAllWithin, WritesEverythingToAPeerThatReads) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  const std::string large(4 << 20, 'y');
  std::string received;
  // The reader sleeps 1 ms when the nonblocking read finds nothing and stops at end of file.
  // pair[0] must be closed before join, or the reader never sees that end.
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t count = read(pair[1], buffer, sizeof(buffer));
      if (count == 0) break;
      if (count > 0) received.append(buffer, static_cast<std::size_t>(count));
      if (count < 0) std::this_thread::sleep_for(milliseconds(1));
    }
  });
  EXPECT_TRUE(WriteAllWithin(pair[0], large, milliseconds(5000)));
  close(pair[0]);
  reader.join();
  close(pair[1]);
  EXPECT_EQ(received.size(), large.size());
}

TEST(WriteAllWithin, FailsOnAPeerThatHasGone) {
  // SIGPIPE is ignored so that writing to the closed peer fails the call instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  close(pair[1]);
  EXPECT_FALSE(WriteAllWithin(pair[0], "line\n", milliseconds(5000)));
  close(pair[0]);
}

TEST(WritePidFile, NeverTouchesAFileItDidNotCreate) {
  ScopedTempDir temp;
  Bootstrap bootstrap;
  bootstrap.instanceId = "i";
  bootstrap.parentPid = 1;
  // MakeFile leaves "x" in the pid path. WritePidFile must refuse an existing file and keep its
  // contents, and it must not follow a symlink to a missing target: the target stays absent and
  // the link stays.
  bootstrap.pidPath = MakeFile(temp, "helper.pid");
  EXPECT_FALSE(WritePidFile(bootstrap, 99));
  std::ifstream kept(bootstrap.pidPath);
  std::string contents((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "x");

  bootstrap.pidPath = MakeLink(temp, "link.pid", temp.path() / "target.pid");
  EXPECT_FALSE(WritePidFile(bootstrap, 99));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "target.pid"));
  EXPECT_TRUE(std::filesystem::is_symlink(bootstrap.pidPath));
}

TEST(CreateListeningSocket, RemovesOnlyTheSocketItBound) {
  ScopedTempDir temp;
  // A path already taken by a regular file is refused, owner.path stays empty, and destroying that
  // owner leaves the file in place. A socket bound at a fresh path is nonblocking and is removed
  // when its owner goes out of scope at the closing brace.
  const std::filesystem::path taken = MakeFile(temp, "taken.sock");
  {
    SocketOwner owner;
    EXPECT_FALSE(CreateListeningSocket(taken, owner));
    EXPECT_TRUE(owner.path.empty());
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(taken));

  const std::filesystem::path fresh = temp.path() / "fresh.sock";
  {
    SocketOwner owner;
    ASSERT_TRUE(CreateListeningSocket(fresh, owner));
    EXPECT_TRUE((fcntl(owner.fd, F_GETFL) & O_NONBLOCK) != 0);
    EXPECT_TRUE(std::filesystem::is_socket(fresh));
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(ParentWatchdog, ReturnsOnceTheStopFlagIsSetWhileTheParentLives) {
  // Given its real parent pid, the watchdog runs until gStopRequested is set; join would hang
  // otherwise. The flag is cleared afterwards so later code sees it false.
  std::thread watchdog(ParentWatchdog, getppid());
  std::this_thread::sleep_for(milliseconds(300));
  gStopRequested.store(true);
  watchdog.join();
  gStopRequested.store(false);
}

TEST(ParentWatchdogDeathTest, EndsTheProcessWith4WhenTheParentIsNotTheBootstrapParent) {
  // The threadsafe style runs the death test in a freshly started process whose parent is this
  // test process, so with 1 as the expected parent the watchdog ends it with code 4.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the death test's child the parent is this test process, not pid 1.
  EXPECT_EXIT(ParentWatchdog(1), testing::ExitedWithCode(4), "");
}

// Whether the thread sleeps in the system call of that number.
bool BlockedInSyscall(pid_t thread, long number) {
  // The file's first field is the number of the call the thread is blocked in. Other content, such
  // as "running", fails extraction and gives false.
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long current = -1;
  return static_cast<bool>(file >> current) && current == number;
}

// A request in a blocking call when SIGTERM arrives is finished: the
// handler only sets the flag, and the call goes on as under the platform's
// signal() instead of failing with EINTR.
TEST(InstallSignalHandlers, ACallInterruptedBySigtermIsRestartedAndTheFlagIsSet) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a handler only after the call it interrupted returns";
#endif
  // The previous SIGTERM and SIGPIPE actions are saved so they can be restored at the end and
  // later tests run unaffected.
  struct sigaction previousTerm {};
  struct sigaction previousPipe {};
  sigaction(SIGTERM, nullptr, &previousTerm);
  sigaction(SIGPIPE, nullptr, &previousPipe);
  InstallSignalHandlers();

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  std::atomic<pid_t> readerId{0};
  ssize_t got = 0;
  int readError = 0;
  // The reader publishes its kernel thread id so its /proc entry can be found, and saves errno for
  // the failure message.
  std::thread reader([&] {
    readerId.store(static_cast<pid_t>(syscall(SYS_gettid)));
    char byte = 0;
    got = read(pipeFds[0], &byte, 1);
    readError = errno;
  });
  // Waits until the reader is actually blocked in read, so SIGTERM interrupts the call rather than
  // arriving before it starts.
  while (readerId.load() == 0 || !BlockedInSyscall(readerId.load(), SYS_read)) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // pthread_kill aims SIGTERM at the reader thread itself, so the handler runs while that thread
  // is inside read.
  ASSERT_EQ(pthread_kill(reader.native_handle(), SIGTERM), 0);
  while (gSignalReceived.load() == 0) std::this_thread::sleep_for(milliseconds(1));
  // The byte is written only after the handler has run. Had read failed with EINTR, got would be
  // -1 and strerror would show why; restarted, it returns the byte.
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  // Exit code and captured stdout of one run; exitCode stays -1 when the pipe cannot be created, a
  // value no test expects.
  reader.join();
  EXPECT_EQ(got, 1) << std::strerror(readError);

  // Resets the flag and restores the saved actions so that later tests start from the same state.
  gSignalReceived.store(0);
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
