/*
 * Checks that ScopedBankWorkingDirectory moves the process working directory into a directory
 * descriptor while holding the given mutex, and moves it back on Restore or destruction. A failed
 * switch reports neither changed nor restored and leaves the directory where it was. Because the
 * working directory is shared by every thread, the last test runs two threads switching to
 * different directories under one mutex and counts any moment a thread finds itself elsewhere.
 */
#include "session/bank_working_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/platform/media/test_audio_fixtures.h"

namespace fs = std::filesystem;

namespace {

int OpenDirectory(const fs::path& directory) { return open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(BankWorkingDirectory, SwitchesIntoTheBankDirectoryAndBack) {
  ScopedTempDir scratch;
  fs::create_directory(scratch.path() / "bank");
  const fs::path before = fs::current_path();
  std::mutex mutex;
  int bankFd = OpenDirectory(scratch.path() / "bank");
  ASSERT_GE(bankFd, 0);
  {
    ScopedBankWorkingDirectory guard(mutex, bankFd);
    ASSERT_TRUE(guard.changed());
    EXPECT_EQ(fs::current_path(), fs::canonical(scratch.path() / "bank"));
    // The guard holds the mutex while it lives.
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_TRUE(guard.Restore());
    EXPECT_TRUE(guard.restored());
    EXPECT_FALSE(guard.changed());
    EXPECT_EQ(fs::current_path(), before);
  }
  // With the guard gone the mutex is free again.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();

  {
    ScopedBankWorkingDirectory guard(mutex, bankFd);
    ASSERT_TRUE(guard.changed());
  }
  // Without a call to Restore, the destructor puts the directory back.
  EXPECT_EQ(fs::current_path(), before);
  close(bankFd);
}

TEST(BankWorkingDirectory, ReportsAFailedSwitchAndStaysPut) {
  const fs::path before = fs::current_path();
  std::mutex mutex;
  ScopedBankWorkingDirectory guard(mutex, -1);
  EXPECT_FALSE(guard.changed());
  EXPECT_FALSE(guard.restored());
  EXPECT_EQ(fs::current_path(), before);
}

TEST(BankWorkingDirectory, GuardsOfTwoThreadsNeverOverlap) {
  ScopedTempDir scratch;
  fs::create_directory(scratch.path() / "a");
  fs::create_directory(scratch.path() / "b");
  const fs::path before = fs::current_path();
  std::mutex mutex;
  auto work = [&mutex](const fs::path& directory, int& mismatches) {
    int fd = OpenDirectory(directory);
    // canonical resolves any link in the scratch path, so it compares equal to what current_path
    // reports.
    const fs::path expected = fs::canonical(directory);
    for (int i = 0; i < 200; ++i) {
      ScopedBankWorkingDirectory guard(mutex, fd);
      if (!guard.changed() || fs::current_path() != expected) ++mismatches;
      // Yielding while the guard is held invites the other thread in; the mutex must keep it from
      // switching directories meanwhile.
      std::this_thread::yield();
      if (fs::current_path() != expected) ++mismatches;
    }
    close(fd);
  };
  int mismatchesA = 0;
  int mismatchesB = 0;
  std::thread a(work, scratch.path() / "a", std::ref(mismatchesA));
  std::thread b(work, scratch.path() / "b", std::ref(mismatchesB));
  a.join();
  b.join();
  EXPECT_EQ(mismatchesA, 0);
  EXPECT_EQ(mismatchesB, 0);
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
