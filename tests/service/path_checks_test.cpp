/*
 * Checks the path helpers on real entries in a temporary directory. The tests cover
 * IsPrivateOwnedDirectory's owner and mode rule, CanonicalExisting's resolution to an existing
 * entry of the asked kind, and IsStrictDescendant's component-wise ancestry.
 */
#include "service/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir_entries.h"

namespace {

namespace fs = std::filesystem;

TEST(IsPrivateOwnedDirectory, AcceptsOnlyAnOwnedDirectoryWithoutGroupOrOtherBits) {
  ScopedTempDir temp;
  const fs::path privateDir = MakeDirectory(temp, "private");
  ASSERT_EQ(chmod(privateDir.c_str(), 0700), 0);
  // A directory this test just made belongs to the current user, so mode 0700 is the accepted
  // baseline.
  EXPECT_TRUE(IsPrivateOwnedDirectory(privateDir));

  // The owner bits may vary, as 0500 passes, but any group or other bit refuses the directory.
  const std::pair<mode_t, bool> modes[] = {{0700, true},  {0500, true},  {0750, false}, {0701, false},
                                           {0710, false}, {0702, false}, {0777, false}};
  const fs::path moded = MakeDirectory(temp, "moded");
  for (const auto& [mode, accepted] : modes) {
    ASSERT_EQ(chmod(moded.c_str(), mode), 0);
    EXPECT_EQ(IsPrivateOwnedDirectory(moded), accepted) << std::oct << mode;
  }

  const fs::path file = MakeFile(temp, "file");
  ASSERT_EQ(chmod(file.c_str(), 0700), 0);
  EXPECT_FALSE(IsPrivateOwnedDirectory(file));
  // A link to an accepted directory is refused, so the final link is not followed.
  EXPECT_FALSE(IsPrivateOwnedDirectory(MakeLink(temp, "link", privateDir)));
  EXPECT_FALSE(IsPrivateOwnedDirectory(temp.path() / "missing"));
}

TEST(IsPrivateOwnedDirectory, RefusesADirectoryOwnedByAnotherUser) {
  // Giving a directory to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  ScopedTempDir temp;
  const fs::path other = MakeDirectory(temp, "other");
  ASSERT_EQ(chmod(other.c_str(), 0700), 0);
  // A group of -1 leaves the group as it is, so only the owner changes.
  ASSERT_EQ(chown(other.c_str(), getuid() + 1000, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(IsPrivateOwnedDirectory(other));
}

TEST(CanonicalExisting, ResolvesLinksAndDotsToAnExistingEntryOfTheAskedKind) {
  ScopedTempDir temp;
  const fs::path dir = MakeDirectory(temp, "d/e");
  const fs::path file = MakeFile(temp, "d/e/f.txt");
  MakeLink(temp, "to-file", file);
  // A relative target resolves against the link's own directory, here temp.
  MakeLink(temp, "to-dir", "d/e");
  MakeLink(temp, "dangling", temp.path() / "nowhere");
  MakeLink(temp, "loop-a", temp.path() / "loop-b");
  MakeLink(temp, "loop-b", temp.path() / "loop-a");
  ASSERT_EQ(mkfifo((temp.path() / "fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    bool directory;
    std::optional<fs::path> expected;
  };
  // nullopt covers a kind mismatch, missing or dangling entries, link loops, a FIFO (neither file
  // nor directory) and the empty path. d/missing/.. fails even though it names d lexically, so
  // dots are resolved only through existing entries.
  const Case cases[] = {
      {dir, true, dir},
      {file, false, file},
      {temp.path() / "d/./e/../e/f.txt", false, file},
      {temp.path() / "to-file", false, file},
      {temp.path() / "to-dir", true, dir},
      {temp.path() / "to-dir/f.txt", false, file},
      {temp.path() / "to-dir/..", true, temp.path() / "d"},
      {file, true, std::nullopt},
      {dir, false, std::nullopt},
      {temp.path() / "missing", false, std::nullopt},
      {temp.path() / "d/missing/..", true, std::nullopt},
      {temp.path() / "d/e/f.txt/..", true, std::nullopt},
      {temp.path() / "dangling", false, std::nullopt},
      {temp.path() / "loop-a", false, std::nullopt},
      {temp.path() / "loop-a", true, std::nullopt},
      {temp.path() / "fifo", false, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalExisting(c.path, c.directory), c.expected) << c.path << (c.directory ? " as directory" : "");
  }
}

TEST(IsStrictDescendant, ComparesWholeComponents) {
  // Components are compared whole, so /models is no ancestor of /models2/x. Equal paths, /
  // included, are not strict descendants.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a", "/a", false},
      {"/a", "/a/b", true},
      {"/a/b", "/a", false},
      {"/models", "/models2/x", false},
      {"/models", "/models/x/y", true},
      {"/", "/a", true},
      {"/", "/", false},
      {"/a/b", "/a/c/d", false},
      {"/a", "/b/a", false},
  };
  for (const auto& [ancestor, candidate, inside] : cases) {
    EXPECT_EQ(IsStrictDescendant(ancestor, candidate), inside) << ancestor << " " << candidate;
  }
}

}  // namespace
