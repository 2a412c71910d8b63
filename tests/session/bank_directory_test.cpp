/*
 * Exercises opening and retaining a model's AXO7 bank directory below a data root.
 * OpenRetainedBankPath accepts a path only if it names the requested slot's final or save file
 * directly in that directory and the directories on the way are owned and not writable by others;
 * it fills a RetainedBankDirectory with descriptors and stat records.
 * RetainedBankDirectoryStillNamed then tells whether the same directories, with the same modes,
 * still sit at those names, and CloseRetainedBankDirectory releases them. Each refusal is checked
 * for its exact message and for leaving both descriptors at -1.
 */
#include "session/bank_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "session/bank_names.h"
#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/session/bank_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 4242;
// The save name of slot 0: slot numbers count from zero while file names count from one.
const std::string kSaveName = std::string(".bank-1.") + kTestUuid + ".partial.safetensors";

// F_GETFD fails on a descriptor that is not open, so this tells whether a retained descriptor was
// really closed.
bool IsOpenDescriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

class BankDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { bank_ = MakeDataRootWithBankTree(root_); }

  ScopedTempDir scratch_;
  // scratch_ is declared first, so it already exists when root_ is built from its path; the
  // directories themselves are made in SetUp.
  fs::path root_ = scratch_.path() / "Corvane";
  fs::path bank_;
};

TEST_F(BankDirectoryTest, RetainsTheDataRootAndModelDirectory) {
  RetainedBankDirectory retained;
  std::string message;
  // Slot 1's final name opened for loading; the tree holds only directories, so the bank file
  // itself need not exist for the directories to be retained.
  ASSERT_TRUE(OpenRetainedBankPath(root_, kTestModelId, bank_ / "bank-2.safetensors", 1, false, retained, message))
      << message;
  EXPECT_TRUE(IsOpenDescriptor(retained.rootFd));
  EXPECT_TRUE(IsOpenDescriptor(retained.bankFd));
  struct stat info {};
  ASSERT_EQ(stat(bank_.c_str(), &info), 0);
  // The retained stat records must describe the very directories now at those names, compared by
  // inode number.
  EXPECT_EQ(retained.bankInfo.st_ino, info.st_ino);
  ASSERT_EQ(stat(root_.c_str(), &info), 0);
  EXPECT_EQ(retained.rootInfo.st_ino, info.st_ino);
  EXPECT_EQ(retained.dataRoot, root_);
  EXPECT_EQ(retained.modelId, kTestModelId);
  EXPECT_EQ(retained.fileName, "bank-2.safetensors");
  EXPECT_TRUE(RetainedBankDirectoryStillNamed(retained));

  // The same record is reused, now for saving slot 0 under its save name.
  ASSERT_TRUE(OpenRetainedBankPath(root_, kTestModelId, bank_ / kSaveName, 0, true, retained, message)) << message;
  EXPECT_EQ(retained.fileName, kSaveName);

  int bankFd = retained.bankFd;
  int rootFd = retained.rootFd;
  // Closing both closes the descriptors and sets them to -1, and a closed record no longer counts
  // as still named.
  CloseRetainedBankDirectory(retained);
  EXPECT_EQ(retained.bankFd, -1);
  EXPECT_EQ(retained.rootFd, -1);
  EXPECT_FALSE(IsOpenDescriptor(bankFd));
  EXPECT_FALSE(IsOpenDescriptor(rootFd));
  EXPECT_FALSE(RetainedBankDirectoryStillNamed(retained));
}

TEST_F(BankDirectoryTest, RefusesPathsThatDoNotNameTheSlotsBank) {
  // The first message covers names of the wrong kind or slot, relative paths, an empty model id
  // and a trailing separator; the second covers paths whose components, as written, do not spell
  // this model's bank directory.
  const std::string mismatch = "the bank path does not match the requested AXO7 bank slot";
  const std::string outside = "the bank path is outside the AXO7 model bank directory";
  struct Case {
    const char* name;
    fs::path root;
    std::string model;
    fs::path file;
    int slot;
    bool forSave;
    std::string message;
  } cases[] = {
      {"final name of another slot", root_, kTestModelId, bank_ / "bank-2.safetensors", 0, false, mismatch},
      {"staging name for loading", root_, kTestModelId, bank_ / kSaveName, 0, false, mismatch},
      {"save name of another slot", root_, kTestModelId, bank_ / kSaveName, 1, true, mismatch},
      {"final name for saving", root_, kTestModelId, bank_ / "bank-1.safetensors", 0, true, mismatch},
      {"relative data root", "Corvane", kTestModelId, bank_ / "bank-1.safetensors", 0, false, mismatch},
      {"relative file", root_, kTestModelId, "bank-1.safetensors", 0, false, mismatch},
      {"empty model id", root_, "", bank_ / "bank-1.safetensors", 0, false, mismatch},
      {"trailing separator", root_, kTestModelId, fs::path(bank_ / "bank-1.safetensors") += "/", 0, false, mismatch},
      {"dot-dot component", root_, kTestModelId, bank_.parent_path() / kTestModelId / ".." / kTestModelId / kSaveName,
       0, true, outside},
      {"dot component", root_, kTestModelId, bank_ / "." / kSaveName, 0, true, outside},
      {"doubled separator", root_, kTestModelId, fs::path(bank_.string() + "//" + kSaveName), 0, true, outside},
      {"another model's directory", root_, kTestModelId,
       BankDirectoryOf(root_, "ilvaro-realtime-2-base") / "bank-1.safetensors", 0, false, outside},
      {"beside the data root", root_, kTestModelId, scratch_.path() / "bank-1.safetensors", 0, false, outside},
  };
  // The dot, dot-dot and doubled-separator paths reach the right directory once normalized yet are
  // still refused, so the path is judged component by component as written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedBankDirectory retained;
    std::string message;
    EXPECT_FALSE(OpenRetainedBankPath(c.root, c.model, c.file, c.slot, c.forSave, retained, message));
    EXPECT_EQ(message, c.message);
    // Each case starts from a fresh record, so these checks show the refusal left no descriptor
    // set.
    EXPECT_EQ(retained.rootFd, -1);
    EXPECT_EQ(retained.bankFd, -1);
  }
}

TEST_F(BankDirectoryTest, RefusesDirectoriesThatAreNotSafelyOwned) {
  // Trouble at the data root and trouble at any level below it are told apart only by which
  // message comes back; a missing directory counts as unsafe.
  const std::string rootUnsafe = "the Corvane data directory is not safely owned";
  const std::string bankUnsafe = "the AXO7 bank directory is not safely owned";
  // The copy under elsewhere has the same layout and modes, so only the link itself can cause the
  // refusal.
  auto lookAlike = [](const fs::path& root, const fs::path& component) {
    // Moves the component aside and puts a link to a copy of the tree there.
    fs::path elsewhere = root.parent_path() / "elsewhere";
    fs::create_directory(elsewhere);
    MakeBankTree(elsewhere);
    fs::rename(component, root.parent_path() / "moved-aside");
    // lexically_relative turns, for example, root/Library into Library, so the link points at the
    // matching part of the copy.
    fs::create_directory_symlink(elsewhere / component.lexically_relative(root), component);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::string message;
  } cases[] = {
      {"data root is a symbolic link",
       [](const fs::path& root) {
         // Renaming first keeps the real tree intact, so only the link at the root's name differs.
         fs::rename(root, root.parent_path() / "real");
         fs::create_directory_symlink(root.parent_path() / "real", root);
       },
       rootUnsafe},
      {"data root owned by another user",
       [](const fs::path& root) { ASSERT_EQ(chown(root.c_str(), kOtherUser, 0), 0); }, rootUnsafe},
      {"data root writable by group", [](const fs::path& root) { chmod(root.c_str(), 0775); }, rootUnsafe},
      {"missing data root", [](const fs::path& root) { fs::remove_all(root); }, rootUnsafe},
      {"Library replaced by a link to a look-alike tree",
       [lookAlike](const fs::path& root) { lookAlike(root, root / "Library"); }, bankUnsafe},
      {"model directory replaced by a link to a look-alike",
       [lookAlike](const fs::path& root) { lookAlike(root, BankDirectoryOf(root)); }, bankUnsafe},
      {"banks writable by others",
       [](const fs::path& root) { chmod(BankDirectoryOf(root).parent_path().c_str(), 0757); }, bankUnsafe},
      {"model directory owned by another user",
       [](const fs::path& root) { ASSERT_EQ(chown(BankDirectoryOf(root).c_str(), kOtherUser, 0), 0); }, bankUnsafe},
      {"missing model directory", [](const fs::path& root) { fs::remove(BankDirectoryOf(root)); }, bankUnsafe},
      {"axo7 is a file",
       [](const fs::path& root) {
         fs::path axo7 = root / "Library" / "instruments" / "axo7";
         fs::remove_all(axo7);
         // A regular file where a directory belongs is reported as an unsafe bank directory.
         WriteBytes(axo7, "x");
       },
       bankUnsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch directory and tree, so one arrangement never reaches the next
    // case or the fixture's tree.
    ScopedTempDir scratch;
    const fs::path root = scratch.path() / "Corvane";
    const fs::path bank = MakeDataRootWithBankTree(root);
    c.arrange(root);
    RetainedBankDirectory retained;
    std::string message;
    // Slot 0's final name for loading is a valid path, so the arranged change is the only reason
    // left to refuse.
    EXPECT_FALSE(OpenRetainedBankPath(root, kTestModelId, bank / "bank-1.safetensors", 0, false, retained, message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(retained.rootFd, -1);
    EXPECT_EQ(retained.bankFd, -1);
  }
}

TEST_F(BankDirectoryTest, RetainedDirectoriesNoLongerNamedAfterASwap) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
  } cases[] = {
      {"Library replaced by a link to a look-alike tree",
       [](const fs::path& root) {
         fs::path elsewhere = root.parent_path() / "elsewhere";
         fs::create_directory(elsewhere);
         MakeBankTree(elsewhere);
         fs::rename(root / "Library", root.parent_path() / "old-library");
         // The look-alike has the same names and modes but other inodes, so only an identity check
         // can tell it apart.
         fs::create_directory_symlink(elsewhere / "Library", root / "Library");
       }},
      {"model directory renamed and replaced",
       [](const fs::path& root) {
         // The renamed directory stays alive under its new name while a fresh tree takes the old
         // one.
         fs::rename(BankDirectoryOf(root), BankDirectoryOf(root, "renamed"));
         MakeBankTree(root);
       }},
      {"model directory renamed away",
       [](const fs::path& root) { fs::rename(BankDirectoryOf(root), BankDirectoryOf(root, "renamed")); }},
      {"data root renamed and replaced by a copy",
       [](const fs::path& root) {
         fs::rename(root, root.parent_path() / "old-root");
         fs::create_directory(root);
         // The new root gets the original's mode, so identity rather than mode has to catch it.
         chmod(root.c_str(), 0755);
         MakeBankTree(root);
       }},
      {"model directory mode changed", [](const fs::path& root) { chmod(BankDirectoryOf(root).c_str(), 0700); }},
      {"data root made group writable", [](const fs::path& root) { chmod(root.c_str(), 0775); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir scratch;
    const fs::path root = scratch.path() / "Corvane";
    const fs::path bank = MakeDataRootWithBankTree(root);
    RetainedBankDirectory retained;
    std::string message;
    // Retaining succeeds and the record is still named before the change, so the later false comes
    // from the change alone.
    ASSERT_TRUE(OpenRetainedBankPath(root, kTestModelId, bank / kSaveName, 0, true, retained, message));
    ASSERT_TRUE(RetainedBankDirectoryStillNamed(retained));
    c.change(root);
    // The two mode cases keep every inode in place, so their false results show the check also
    // compares modes, even for a tightening to 0700.
    EXPECT_FALSE(RetainedBankDirectoryStillNamed(retained));
  }
}

TEST_F(BankDirectoryTest, WalkKeepsTheCallersDescriptorAndRefusesBadModelIds) {
  int rootFd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  // Preset to a value the walk must overwrite, so a failed walk is seen to store -1.
  int bankFd = 99;
  struct stat info {};
  ASSERT_TRUE(WalkToOwnedBankDirectory(rootFd, kTestModelId, bankFd, info));
  // The walk leaves the caller's root descriptor open; the caller still closes it.
  EXPECT_TRUE(IsOpenDescriptor(rootFd));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  close(bankFd);

  // Ensures that the path the id .. would name exists, so its refusal must come from the id check
  // and not from a missing entry.
  fs::create_directories(BankDirectoryOf(root_, ".."));
  // Ids that are empty, dot components, end in a separator, or are one byte past 128.
  for (const std::string& model :
       {std::string(), std::string(".."), std::string("."), std::string(kTestModelId) + "/", std::string(129, 'm')}) {
    bankFd = 99;
    EXPECT_FALSE(WalkToOwnedBankDirectory(rootFd, model, bankFd, info)) << model;
    EXPECT_EQ(bankFd, -1);
  }
  // An invalid root descriptor is refused as well.
  EXPECT_FALSE(WalkToOwnedBankDirectory(-1, kTestModelId, bankFd, info));
  close(rootFd);
}

TEST_F(BankDirectoryTest, SameIdentityNeedsAnOwnedUnsharedDirectory) {
  struct stat retained {};
  ASSERT_EQ(stat(bank_.c_str(), &retained), 0);
  // A record matches itself when it is an owned directory with no shared write bit.
  EXPECT_TRUE(SameBankDirectoryIdentity(retained, retained));

  struct stat changed = retained;
  // Another inode number means another directory even when every other field is equal.
  changed.st_ino += 1;
  EXPECT_FALSE(SameBankDirectoryIdentity(changed, retained));
  changed = retained;
  // Comparing the altered record with itself shows the ownership and mode rules apply beyond plain
  // equality.
  changed.st_mode |= 020;
  EXPECT_FALSE(SameBankDirectoryIdentity(changed, changed));
  changed = retained;
  changed.st_uid = kOtherUser;
  EXPECT_FALSE(SameBankDirectoryIdentity(changed, changed));
  changed = retained;
  // A regular file is refused whatever its mode.
  changed.st_mode = S_IFREG | 0600;
  EXPECT_FALSE(SameBankDirectoryIdentity(changed, changed));
}

}  // namespace
