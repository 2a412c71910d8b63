/*
 * Checks FdWriter, which writes, seeks and reports its position through a descriptor it is given,
 * on two outcomes: output follows the descriptor rather than the name, and a failed write shows in
 * good().
 */
#include "session/fd_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bank save relies on this: once the file is open, swapping a link in
// under its name changes nothing about where the state goes.
TEST(FdWriter, WritesIntoTheOpenedFileEvenAfterItsNameIsReplacedByALink) {
  const corvane::testing::ScopedTempDir temp;
  const std::filesystem::path& dir = temp.path();
  const auto staging = dir / "staging";
  const auto victim = dir / "victim";
  { std::ofstream(victim) << "untouched"; }

  // O_EXCL with O_NOFOLLOW makes the open create a fresh file and refuse an existing name or link.
  const int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const auto moved = dir / "moved";
  ASSERT_EQ(rename(staging.c_str(), moved.c_str()), 0);
  // After the rename the descriptor's file is named moved, and staging is now a link to victim.
  ASSERT_EQ(symlink(victim.c_str(), staging.c_str()), 0);

  FdWriter writer(fd, "staging");
  writer.write("state", 5);
  writer.seek(0);
  writer.write("S", 1);
  EXPECT_TRUE(writer.good());
  // Seeking to 0 and writing one byte overwrites the first letter, leaving the position at 1 and
  // the file reading State.
  EXPECT_EQ(writer.tell(), 1u);
  close(fd);

  EXPECT_EQ(ReadAll(moved), "State");
  EXPECT_EQ(ReadAll(victim), "untouched");
}

TEST(FdWriter, ReportsAFailedWrite) {
  // Every write to /dev/full fails for lack of space, so a single byte is enough to mark the
  // writer bad.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdWriter writer(fd, "full");
  writer.write("x", 1);
  EXPECT_FALSE(writer.good());
  close(fd);
}

}  // namespace
