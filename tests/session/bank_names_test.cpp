/*
 * Checks the name rules for bank files and model ids, then the stat checks on a bank file. Final
 * names count slots from one; save names are a dot, the slot's name stem and a canonical UUID
 * before .partial.safetensors, and staging names also accept a bare-UUID form. The last test
 * builds real files with a chosen size, mode, link count and owner and compares SafeBankFileInfo
 * and OwnedBankFileInfo on their lstat records.
 */
#include "session/bank_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/bank_files.h"
#include "tests/platform/media/test_audio_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Lowercase canonical UUID used to build save and staging names.
const std::string kUuid = "00112233-4455-6677-8899-aabbccddeeff";

TEST(BankNames, FinalNamesCountSlotsFromOne) {
  EXPECT_EQ(Axo7BankName(0), "bank-1.safetensors");
  EXPECT_EQ(Axo7BankName(2), "bank-3.safetensors");
}

TEST(BankNames, CanonicalUuids) {
  struct Case {
    std::string text;
    bool canonical;
  } cases[] = {
      {kUuid, true},
      {"AABBCCDD-EEFF-0011-2233-445566778899", true},
      {"aabbccdd-EEFF-0011-2233-445566778899", true},
      {"00112233-4455-6677-8899-aabbccddeef", false},    // 35 bytes
      {"00112233-4455-6677-8899-aabbccddeeff0", false},  // 37 bytes
      {"001122334-455-6677-8899-aabbccddeeff", false},   // dash moved
      {"00112233-4455-6677-8899-aabbccddeefg", false},
      {"00112233_4455_6677_8899_aabbccddeeff", false},
      {"{0112233-4455-6677-8899-aabbccddeef}", false},
      {"", false},
  };
  // Hex digits of either case, even mixed in one string, are accepted; the length must be exactly
  // 36 with dashes at the usual four places.
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalUuid(c.text), c.canonical) << c.text;
}

TEST(BankNames, SaveAndStagingNames) {
  struct Case {
    std::string name;
    bool staging;
    int saveSlot;  // the one slot whose save name it is, or -1
  } cases[] = {
      {".bank-1." + kUuid + ".partial.safetensors", true, 0},
      {".bank-3." + kUuid + ".partial.safetensors", true, 2},
      {".AABBCCDD-EEFF-0011-2233-445566778899.partial.safetensors", true, -1},
      {".bank-4." + kUuid + ".partial.safetensors", false, -1},
      {".bank-0." + kUuid + ".partial.safetensors", false, -1},
      {".bank-1.not-a-uuid.partial.safetensors", false, -1},
      {"bank-1." + kUuid + ".partial.safetensors", false, -1},
      {".bank-1." + kUuid + ".safetensors", false, -1},
      {".bank-1." + kUuid + ".partial.safetensors.tmp", false, -1},
      {kUuid + ".partial.safetensors", false, -1},
      {".partial.safetensors", false, -1},
      {"bank-1.safetensors", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare-UUID name is staging but belongs to no slot, so it is never a save name; bank-0 and
    // bank-4 fall outside the three slots.
    EXPECT_EQ(IsAxo7BankStagingName(c.name), c.staging);
    // Slots -1 and 3 lie outside the valid range, so every name must fail for them; a save name
    // matches only its own slot.
    for (int slot = -1; slot <= 3; ++slot) {
      EXPECT_EQ(IsAxo7BankSaveName(c.name, slot), slot == c.saveSlot && slot >= 0) << slot;
    }
  }
}

TEST(BankNames, SafetensorsExtension) {
  EXPECT_TRUE(HasSafetensorsExtension("bank.safetensors"));
  EXPECT_TRUE(HasSafetensorsExtension("/a/b/.bank-1.x.partial.safetensors"));
  EXPECT_FALSE(HasSafetensorsExtension("bank.partial"));
  EXPECT_FALSE(HasSafetensorsExtension("safetensors"));
  // A name needs a stem before .safetensors, so the bare extension is refused.
  EXPECT_FALSE(HasSafetensorsExtension(".safetensors"));
}

TEST(BankNames, ModelIdMustBeOneComponent) {
  EXPECT_TRUE(IsBankModelIdComponent("ilvaro-realtime-2-small"));
  // 128 bytes is the longest id accepted; 129 is refused.
  EXPECT_TRUE(IsBankModelIdComponent(std::string(128, 'm')));
  EXPECT_FALSE(IsBankModelIdComponent(std::string(129, 'm')));
  EXPECT_FALSE(IsBankModelIdComponent(""));
  EXPECT_FALSE(IsBankModelIdComponent("."));
  EXPECT_FALSE(IsBankModelIdComponent(".."));
  EXPECT_FALSE(IsBankModelIdComponent("a/b"));
  EXPECT_FALSE(IsBankModelIdComponent("model/"));
  // The explicit length keeps the embedded NUL inside the string, and such an id is refused.
  EXPECT_FALSE(IsBankModelIdComponent(std::string("a\0b", 3)));
}

TEST(BankFiles, SafeAndOwnedFileRecords) {
  ScopedTempDir scratch;
  const fs::path file = scratch.path() / "bank-1.safetensors";
  struct Case {
    const char* name;
    mode_t mode;
    std::int64_t size;
    bool secondLink;
    bool otherOwner;
    bool safe;
    bool owned;
  } cases[] = {
      {"1024 bytes, 0600", 0600, 1024, false, false, true, true},
      {"1 byte", 0600, 1, false, false, true, true},
      {"largest size", 0600, 67108864, false, false, true, true},
      {"read-only for the owner", 0400, 1024, false, false, true, true},
      {"readable by others", 0644, 1024, false, false, false, true},
      {"readable by group", 0640, 1024, false, false, false, true},
      {"empty", 0600, 0, false, false, false, false},
      {"one byte too large", 0600, 67108865, false, false, false, false},
      {"second hard link", 0600, 1024, true, false, false, false},
      {"owned by another user", 0600, 1024, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSparseFile(file, c.size);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    // A second hard link raises the link count to two, which fails both checks.
    if (c.secondLink) fs::create_hard_link(file, scratch.path() / "link");
    if (c.otherOwner) {
      // Handing the file to another uid needs privilege, so the assertion fails where that is
      // missing.
      ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
    }
    struct stat info {};
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    // Safe adds a mode rule to Owned: any group or other bit fails Safe but not Owned, while an
    // empty file, more than 67108864 bytes, a second link or another owner fails both.
    EXPECT_EQ(SafeBankFileInfo(info), c.safe);
    EXPECT_EQ(OwnedBankFileInfo(info), c.owned);
    // Both names are removed each round so a file or link from one case never reaches the next.
    fs::remove(file);
    fs::remove(scratch.path() / "link");
  }

  fs::create_directory(scratch.path() / "directory");
  fs::create_symlink(scratch.path() / "directory", scratch.path() / "symlink");
  for (const char* name : {"directory", "symlink"}) {
    struct stat info {};
    // lstat describes the link itself, so neither a directory nor a symbolic link counts as an
    // owned bank file.
    ASSERT_EQ(lstat((scratch.path() / name).c_str(), &info), 0);
    EXPECT_FALSE(OwnedBankFileInfo(info)) << name;
  }
}

}  // namespace
