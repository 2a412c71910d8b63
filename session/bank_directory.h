// The AXO7 bank directory of a model, data root / "Library" / "instruments" /
// "axo7" / "banks" / model id, reached one component at a time from an opened
// data root without following symbolic links, and checked again by name
// after use so that a directory swapped in between is noticed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

// Device, inode, owner and mode of current equal those of retained, and
// current is a directory of the user without group or other write bits.
bool SameBankDirectoryIdentity(const struct stat& current, const struct stat& retained);

enum class BankWalkResult {
  Opened,
  Missing,   // a component does not exist
  Unsafe,    // a component could not be opened as a directory (a link, a file, no access)
  NotOwned,  // a component is not a directory of the user without group or other write bits
};

// Walks "Library", "instruments", "axo7", "banks" and the model id below
// rootFd (which stays open). On Opened, bankFd holds the model directory and
// bankInfo its stat record; otherwise bankFd is -1. Nothing is created.
BankWalkResult WalkBankDirectoryComponents(int rootFd, const std::string& modelId, int& bankFd, struct stat& bankInfo);

// The walk for an id that must be a single component; true only when the
// model directory was opened.
bool WalkToOwnedBankDirectory(int rootFd, const std::string& modelId, int& bankFd, struct stat& bankInfo);

// The directories behind one checked bank path, kept open for one operation.
// CloseRetainedBankDirectory closes them; the record also closes what is
// still open when it ends, so an early return cannot leak them.
struct RetainedBankDirectory {
  int rootFd = -1;
  int bankFd = -1;
  struct stat rootInfo {};
  struct stat bankInfo {};
  std::filesystem::path dataRoot;
  std::string modelId;
  std::string fileName;

  RetainedBankDirectory() = default;
  ~RetainedBankDirectory();
  RetainedBankDirectory(const RetainedBankDirectory&) = delete;
  RetainedBankDirectory& operator=(const RetainedBankDirectory&) = delete;
};

// Closes the bank directory, then the root.
void CloseRetainedBankDirectory(RetainedBankDirectory& retained);

// Checks that file names the slot's bank inside the model's bank directory
// (for saving: a save name of the slot; for loading: the slot's final name)
// and opens and retains the data root and the bank directory.
bool OpenRetainedBankPath(const std::filesystem::path& dataRoot, const std::string& modelId,
                          const std::filesystem::path& file, int slot, bool forSave, RetainedBankDirectory& out,
                          std::string& message);

// True only while both retained directories are unchanged and are still the
// ones reached by name from the data root.
bool RetainedBankDirectoryStillNamed(const RetainedBankDirectory& retained);
