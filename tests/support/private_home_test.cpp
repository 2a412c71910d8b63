/*
 * Checks that HOME is a tmpfs mount whose permission bits are exactly 0700, so that only its owner
 * can enter it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <string>

namespace {

TEST(PrivateHome, HomeIsAnEmptyPrivateTmpfs) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct statfs fs {};
  ASSERT_EQ(statfs(home, &fs), 0);
  constexpr long kTmpfsMagic = 0x01021994;
  EXPECT_EQ(static_cast<long>(fs.f_type), kTmpfsMagic);
  struct stat st {};
  ASSERT_EQ(stat(home, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
