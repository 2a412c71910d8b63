/*
 * Locates a model's bank directory by walking from an opened data root one component at a time.
 * Each component is opened without following links and checked for ownership. OpenRetainedBankPath
 * first checks the requested file path lexically against the expected path, then opens and retains
 * the root and bank directories. RetainedBankDirectoryStillNamed later checks that those
 * descriptors are unchanged and that a fresh walk by name reaches the same directories.
 */
#include "session/bank_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "session/bank_names.h"
#include "session/owned_directory.h"
#include "session/scoped_fd.h"

namespace {

constexpr const char* kBankDirectoryComponents[] = {"Library", "instruments", "axo7", "banks"};

// Purely lexical: for example, root "/home/u/X" and model "m1" give
// "/home/u/X/Library/instruments/axo7/banks/m1".
std::filesystem::path ModelBankDirectoryPath(const std::filesystem::path& dataRoot, const std::string& modelId) {
  std::filesystem::path directory = dataRoot;
  for (const char* component : kBankDirectoryComponents) directory /= component;
  return directory / modelId;
}

// Returns false for a closed descriptor (-1) or for any change in identity.
bool SameRetainedIdentity(int fd, const struct stat& retained) {
  struct stat current {};
  return fd >= 0 && ::fstat(fd, &current) == 0 && SameBankDirectoryIdentity(current, retained);
}

}  // namespace

// The whole st_mode is compared, so a change of permission bits also counts as a different
// directory.
bool SameBankDirectoryIdentity(const struct stat& current, const struct stat& retained) {
  return IsOwnedDirectory(current, kSharedDirectoryForbiddenBits) && current.st_dev == retained.st_dev &&
         current.st_ino == retained.st_ino && current.st_uid == retained.st_uid && current.st_mode == retained.st_mode;
}

BankWalkResult WalkBankDirectoryComponents(int rootFd, const std::string& modelId, int& bankFd, struct stat& bankInfo) {
  bankFd = -1;
  // A duplicate is walked so that moving and closing levels never closes the caller's rootFd.
  ScopedFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return BankWalkResult::Unsafe;
  const char* components[] = {kBankDirectoryComponents[0], kBankDirectoryComponents[1], kBankDirectoryComponents[2],
                              kBankDirectoryComponents[3], modelId.c_str()};
  struct stat info {};
  for (const char* component : components) {
    ScopedFd next(OpenDirectoryNoFollow(current.get(), component));
    // ENOENT means a component does not exist; any other failure to open counts as unsafe.
    if (!next.valid()) return errno == ENOENT ? BankWalkResult::Missing : BankWalkResult::Unsafe;
    // The check uses fstat on the opened descriptor, not the name, so the record belongs to what
    // was actually opened.
    if (::fstat(next.get(), &info) != 0 || !IsOwnedDirectory(info, kSharedDirectoryForbiddenBits)) {
      return BankWalkResult::NotOwned;
    }
    // The move assignment closes the previous level.
    current = std::move(next);
  }
  // After the loop, info holds the model directory's record.
  bankInfo = info;
  bankFd = current.Release();
  return BankWalkResult::Opened;
}

bool WalkToOwnedBankDirectory(int rootFd, const std::string& modelId, int& bankFd, struct stat& bankInfo) {
  bankFd = -1;
  // The model id must be checked here, because the walk itself would accept "..", or a name with a
  // slash, as its last component.
  if (rootFd < 0 || !IsBankModelIdComponent(modelId)) return false;
  return WalkBankDirectoryComponents(rootFd, modelId, bankFd, bankInfo) == BankWalkResult::Opened;
}

RetainedBankDirectory::~RetainedBankDirectory() { CloseRetainedBankDirectory(*this); }

// Resetting both descriptors to -1 makes repeated calls, including the one in the destructor,
// harmless.
void CloseRetainedBankDirectory(RetainedBankDirectory& retained) {
  if (retained.bankFd >= 0) ::close(retained.bankFd);
  retained.bankFd = -1;
  if (retained.rootFd >= 0) ::close(retained.rootFd);
  retained.rootFd = -1;
}

bool OpenRetainedBankPath(const std::filesystem::path& dataRoot, const std::string& modelId,
                          const std::filesystem::path& file, int slot, bool forSave, RetainedBankDirectory& out,
                          std::string& message) {
  CloseRetainedBankDirectory(out);
  message.clear();

  const std::string name = file.filename().string();
  // For loading, slot 0 expects "bank-1.safetensors"; for saving, the name's own form is checked
  // against the slot.
  const std::string expectedName = forSave ? name : Axo7BankName(slot);
  bool nameMatches = forSave ? IsAxo7BankSaveName(name, slot) : name == expectedName;
  if (!dataRoot.is_absolute() || !file.is_absolute() || modelId.empty() || !nameMatches) {
    message = "the bank path does not match the requested AXO7 bank slot";
    return false;
  }

  // file must equal exactly the path built from the same root and model id, so it cannot name
  // anything outside that directory.
  const std::filesystem::path expected = ModelBankDirectoryPath(dataRoot, modelId) / expectedName;
  // Component-wise equality alone would let "a//b" pass for "a/b".
  if (file != expected || file.lexically_normal() != expected || file.native().find("//") != std::string::npos) {
    message = "the bank path is outside the AXO7 model bank directory";
    return false;
  }

  struct stat rootInfo {};
  ScopedFd rootFd = OpenOwnedDataRoot(dataRoot, rootInfo);
  if (!rootFd.valid()) {
    message = "the Corvane data directory is not safely owned";
    return false;
  }

  int bankFd = -1;
  struct stat bankInfo {};
  // On failure rootFd is closed by its ScopedFd, and out keeps only the closed state from the
  // start.
  if (!WalkToOwnedBankDirectory(rootFd.get(), modelId, bankFd, bankInfo)) {
    message = "the AXO7 bank directory is not safely owned";
    return false;
  }

  // out takes ownership only after both directories were opened and checked.
  out.rootFd = rootFd.Release();
  out.bankFd = bankFd;
  out.rootInfo = rootInfo;
  out.bankInfo = bankInfo;
  out.dataRoot = dataRoot;
  out.modelId = modelId;
  out.fileName = name;
  return true;
}

// First checks that the retained descriptors still show their recorded identity, then repeats the
// lookup by name from the data root path, so a directory renamed or swapped after opening is
// detected.
bool RetainedBankDirectoryStillNamed(const RetainedBankDirectory& retained) {
  if (!SameRetainedIdentity(retained.rootFd, retained.rootInfo) ||
      !SameRetainedIdentity(retained.bankFd, retained.bankInfo)) {
    return false;
  }
  // If the open fails, the descriptor is -1 and the identity check below returns false.
  ScopedFd rootAgain(OpenDirectoryNoFollow(AT_FDCWD, retained.dataRoot.c_str()));
  if (!SameRetainedIdentity(rootAgain.get(), retained.rootInfo)) return false;
  int bankFd = -1;
  struct stat bankInfo {};
  if (!WalkToOwnedBankDirectory(rootAgain.get(), retained.modelId, bankFd, bankInfo)) return false;
  // The new bank descriptor serves only for the comparison and is closed on return.
  ScopedFd bankAgain(bankFd);
  return SameBankDirectoryIdentity(bankInfo, retained.bankInfo);
}
