/*
 * Tests the cleanup that removes leftover partial bank files from one model's bank directory under
 * the Corvane data root. The fixture builds a data root with a bank tree under root_ and takes the
 * AXO7 live lease in SetUp, because CleanupStaleAxo7BankStagingFiles refuses to run without it.
 * The cases cover which names are removed, missing directories, refused lease, root and model
 * arguments, and unsafe entries or directory components that must block every removal. They also
 * call the first scanning pass, RecordStaleAxo7BankStagingFiles, directly on a descriptor.
 */
#include "session/stale_staging_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/session/bank_tree.h"

namespace fs = std::filesystem;
using corvane::axo7::LiveLease;

namespace {

// A uid other than the test's own, given to files and directories so the cleanup's ownership
// checks fail; the chown calls that use it are asserted to succeed.
constexpr uid_t kOtherUser = 4242;
// The parent's staging name for bank 2 carries kTestUuid, so a staging name with any other UUID,
// such as the bank-4 one below, does not match this pattern.
const std::string kParentStaging = std::string(".bank-2.") + kTestUuid + ".partial.safetensors";
const std::string kPluginStaging = ".AABBCCDD-EEFF-0011-2233-445566778899.partial.safetensors";

class StaleStagingCleanupTest : public ::testing::Test {
 protected:
  // SetUp must take the lease after the tree exists and before any test runs the cleanup; a busy
  // lease fails the test with the returned message.
  void SetUp() override {
    bank_ = MakeDataRootWithBankTree(root_);
    bool busy = false;
    std::string message;
    ASSERT_TRUE(lease_.TryAcquire(root_, "corvane-helper-axo7", busy, message)) << message;
  }

  // Runs the cleanup with the fixture's held lease on root_ and the test model; message is filled
  // only when a step fails or refuses.
  bool Cleanup(std::string& message) { return CleanupStaleAxo7BankStagingFiles(lease_, root_, kTestModelId, message); }

  ScopedTempDir scratch_;
  fs::path root_ = scratch_.path() / "Corvane";
  fs::path bank_;
  LiveLease lease_;
};

TEST_F(StaleStagingCleanupTest, RemovesStagingFilesOfBothWritersAndNothingElse) {
  WriteBytes(bank_ / kParentStaging, "partial");
  WriteBytes(bank_ / kPluginStaging, "", 0644);  // empty, and its mode is not checked
  WriteBytes(bank_ / "bank-1.safetensors", "final");
  WriteBytes(bank_ / "bank-3.safetensors", "final");
  // A staging-shaped name that matches neither accepted pattern is not stale staging and must be
  // left alone.
  WriteBytes(bank_ / ".bank-4.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors", "other");
  WriteBytes(bank_ / "notes.txt", "other");
  std::string message;
  ASSERT_TRUE(Cleanup(message)) << message;
  EXPECT_FALSE(fs::exists(bank_ / kParentStaging));
  EXPECT_FALSE(fs::exists(bank_ / kPluginStaging));
  EXPECT_EQ(ReadBytes(bank_ / "bank-1.safetensors"), "final");
  EXPECT_EQ(ReadBytes(bank_ / "bank-3.safetensors"), "final");
  EXPECT_TRUE(fs::exists(bank_ / ".bank-4.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors"));
  EXPECT_TRUE(fs::exists(bank_ / "notes.txt"));

  ASSERT_TRUE(Cleanup(message)) << message;  // already clean
}

TEST_F(StaleStagingCleanupTest, MissingDirectoriesAreNothingToClean) {
  // Removes, one at a time, the Library directory, the directory two levels above the bank and the
  // bank itself; each absence counts as nothing to clean and leaves message empty. MakeBankTree
  // restores the tree before the next path.
  for (const fs::path& missing : {root_ / "Library", bank_.parent_path().parent_path(), bank_}) {
    SCOPED_TRACE(missing.string());
    fs::remove_all(missing);
    std::string message;
    EXPECT_TRUE(Cleanup(message)) << message;
    EXPECT_TRUE(message.empty());
    MakeBankTree(root_);
  }
}

TEST_F(StaleStagingCleanupTest, RefusesWithoutTheLeaseOrWithABadRootOrModel) {
  LiveLease notHeld;
  std::string message;
  EXPECT_FALSE(CleanupStaleAxo7BankStagingFiles(notHeld, root_, kTestModelId, message));
  EXPECT_EQ(message, "the AXO7 live lease must be held before cleaning state banks");
  // A relative root, an empty model, a model of ".." and a model with a slash are all refused with
  // the same message, even though the lease is held.
  for (const auto& [root, model] : std::initializer_list<std::pair<fs::path, std::string>>{
           {"Corvane", kTestModelId}, {root_, ""}, {root_, ".."}, {root_, "a/b"}}) {
    EXPECT_FALSE(CleanupStaleAxo7BankStagingFiles(lease_, root, model, message));
    EXPECT_EQ(message, "the AXO7 bank cleanup root or model is invalid");
  }
}

// Every case first writes a stale parent staging file and then damages one thing; the cleanup must
// fail with that case's message and remove nothing, not even the harmless stale file.
TEST_F(StaleStagingCleanupTest, UnsafeEntriesAndDirectoriesBlockEveryRemoval) {
  const std::string unsafeEntry = "an AXO7 bank staging entry is unsafe to remove";
  const std::string unsafeComponent = "an AXO7 bank directory component is unsafe";
  const std::string notOwned = "an AXO7 bank directory component is not safely owned";
  const std::string rootChanged = "the Corvane data directory changed before bank cleanup";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& bank)> arrange;
    std::string message;
    std::function<void(const fs::path& root, const fs::path& bank)> verify = nullptr;
  } cases[] = {
      {"staging name is a link to /dev/null",
       [](const fs::path&, const fs::path& bank) { fs::create_symlink("/dev/null", bank / kPluginStaging); },
       unsafeEntry, [](const fs::path&, const fs::path& bank) { EXPECT_TRUE(fs::is_symlink(bank / kPluginStaging)); }},
      {"staging file with a second hard link",
       [](const fs::path& root, const fs::path& bank) {
         WriteBytes(bank / kPluginStaging, "x");
         // The second link lives outside the bank directory under the data root, so the staging
         // file has a link count of 2.
         fs::create_hard_link(bank / kPluginStaging, root / "second-link");
       },
       unsafeEntry,
       [](const fs::path&, const fs::path& bank) { EXPECT_EQ(fs::hard_link_count(bank / kPluginStaging), 2u); }},
      {"staging file one byte over the limit",
       [](const fs::path&, const fs::path& bank) { WriteSparseFile(bank / kPluginStaging, 67108865); }, unsafeEntry,
       [](const fs::path&, const fs::path& bank) { EXPECT_EQ(fs::file_size(bank / kPluginStaging), 67108865u); }},
      {"staging file owned by another user",
       [](const fs::path&, const fs::path& bank) {
         WriteBytes(bank / kPluginStaging, "x");
         ASSERT_EQ(chown((bank / kPluginStaging).c_str(), kOtherUser, 0), 0);
       },
       unsafeEntry},
      {"staging name is a directory",
       [](const fs::path&, const fs::path& bank) { fs::create_directory(bank / kPluginStaging); }, unsafeEntry},
      {"Library replaced by a link to a tree elsewhere",
       [](const fs::path& root, const fs::path&) {
         // A complete bank tree elsewhere holds staging files of its own; following the linked
         // Library would reach them, and verify checks that they survive.
         fs::path elsewhere = root.parent_path() / "elsewhere";
         const fs::path otherBank = MakeBankTree(elsewhere);
         WriteBytes(otherBank / kPluginStaging, "x");
         WriteBytes(otherBank / kParentStaging, "x");
         fs::remove_all(root / "Library");
         fs::create_directory_symlink(elsewhere / "Library", root / "Library");
       },
       unsafeComponent,
       [](const fs::path& root, const fs::path&) {
         EXPECT_TRUE(fs::is_regular_file(BankDirectoryOf(root.parent_path() / "elsewhere") / kPluginStaging));
       }},
      {"instruments is a file",
       [](const fs::path& root, const fs::path&) {
         // The instruments component becomes a regular file, so the bank directory under it no
         // longer exists.
         fs::remove_all(root / "Library" / "instruments");
         WriteBytes(root / "Library" / "instruments", "x");
       },
       unsafeComponent},
      {"banks writable by group",
       [](const fs::path&, const fs::path& bank) { chmod(bank.parent_path().c_str(), 0775); }, notOwned},
      {"model directory owned by another user",
       [](const fs::path&, const fs::path& bank) { ASSERT_EQ(chown(bank.c_str(), kOtherUser, 0), 0); }, notOwned},
      {"data root writable by others", [](const fs::path& root, const fs::path&) { chmod(root.c_str(), 0757); },
       rootChanged},
      {"data root replaced by a link",
       [](const fs::path& root, const fs::path&) {
         // The real data root moves to "real" and a directory link takes its place; the loop below
         // then looks for the surviving file under "real".
         fs::rename(root, root.parent_path() / "real");
         fs::create_directory_symlink(root.parent_path() / "real", root);
       },
       rootChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    const fs::path root = scratch.path() / "Corvane";
    const fs::path bank = MakeDataRootWithBankTree(root);
    WriteBytes(bank / kParentStaging, "stale");
    c.arrange(root, bank);
    std::string message;
    // The fixture's lease_ was taken for root_, yet each case runs on its own scratch root.
    EXPECT_FALSE(CleanupStaleAxo7BankStagingFiles(lease_, root, kTestModelId, message));
    EXPECT_EQ(message, c.message);
    // When the data root was replaced by a link, the real tree sits at scratch/real; otherwise it
    // sits at root.
    const fs::path realBank = BankDirectoryOf(fs::exists(scratch.path() / "real") ? scratch.path() / "real" : root);
    // Some cases leave no bank directory at all, such as when instruments is a file; there is then
    // nothing to check.
    if (fs::is_directory(realBank)) {
      EXPECT_TRUE(fs::exists(realBank / kParentStaging)) << "nothing may be removed";
    }
    if (c.verify) c.verify(root, bank);
  }
}

// The first pass tells a directory it cannot open a stream on from a scan
// that breaks off while reading.
TEST_F(StaleStagingCleanupTest, TheFirstPassSaysWhetherTheScanCouldStartOrDidNotComplete) {
  WriteBytes(bank_ / kParentStaging, "partial");
  const std::string notScanned = "the AXO7 bank cleanup directory could not be scanned";
  const std::string incomplete = "the AXO7 bank cleanup directory scan did not complete";
  struct Case {
    const char* name;
    int fd;
    std::string message;
  } cases[] = {
      {"a closed descriptor", -1, notScanned},
      {"a regular file", ::open((bank_ / kParentStaging).c_str(), O_RDONLY | O_CLOEXEC), notScanned},
      // A path-only descriptor gives a stream, but no entry can be read from it.
      {"a path-only directory", ::open(bank_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StaleBankStagingFile> entries;
    std::string message;
    // A failed first pass must leave entries empty, so no caller can act on a partial list.
    EXPECT_FALSE(RecordStaleAxo7BankStagingFiles(c.fd, entries, message));
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(entries.empty());
    if (c.fd >= 0) ::close(c.fd);
  }

  const int bankFd = ::open(bank_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<StaleBankStagingFile> entries;
  std::string message;
  // A real directory descriptor succeeds and records exactly the one staging file written above.
  EXPECT_TRUE(RecordStaleAxo7BankStagingFiles(bankFd, entries, message)) << message;
  ::close(bankFd);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, kParentStaging);
  // 7 is the byte length of "partial", recorded by the first pass.
  EXPECT_EQ(entries[0].size, 7);
  // Recording is only the first pass: it lists stale files and removes none.
  EXPECT_TRUE(fs::exists(bank_ / kParentStaging));
}

}  // namespace
