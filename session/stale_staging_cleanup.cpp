/*
 * Clears leftover bank staging files from one model's bank directory in two passes over the same
 * directory descriptor. CleanupStaleAxo7BankStagingFiles checks the lease and its inputs, opens
 * the data root and walks down to the bank directory. RecordStaleAxo7BankStagingFiles then lists
 * every staging entry with its device, inode and size. Removal starts only if that whole list
 * passes. Each entry is stat'd again and must still match its record before it is unlinked, and
 * the directory is then synced so the removals are durable.
 */
#include "session/stale_staging_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "session/bank_directory.h"
#include "session/bank_names.h"
#include "session/owned_directory.h"
#include "session/scoped_fd.h"

namespace {

// Type, owner, link count and size; the permission bits are not checked.
bool RemovableStagingInfo(const struct stat& info) {
  // A symlink or directory fails S_ISREG because callers stat without following links. A second
  // hard link would keep the data reachable after the unlink, so only a link count of one passes.
  return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && info.st_nlink == 1 && info.st_size >= 0 &&
         info.st_size <= kMaxBankBytes;
}

bool SameStagingFile(const struct stat& info, const StaleBankStagingFile& recorded) {
  return RemovableStagingInfo(info) && info.st_dev == recorded.device && info.st_ino == recorded.inode &&
         info.st_size == recorded.size;
}

}  // namespace

bool RecordStaleAxo7BankStagingFiles(int bankFd, std::vector<StaleBankStagingFile>& entries, std::string& message) {
  entries.clear();
  // fdopendir takes ownership of the descriptor and closedir closes it, so the stream gets a
  // duplicate and bankFd stays open for the fstatat calls.
  int streamFd = ::fcntl(bankFd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = streamFd >= 0 ? ::fdopendir(streamFd) : nullptr;
  if (stream == nullptr) {
    // fdopendir failed, so the duplicate was never handed over and must be closed here.
    if (streamFd >= 0) ::close(streamFd);
    message = "the AXO7 bank cleanup directory could not be scanned";
    return false;
  }
  bool unsafe = false;
  bool readFailed = false;
  while (true) {
    // readdir returns null both at the end and on error; only an errno set from zero tells the two
    // apart.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      readFailed = errno != 0;
      break;
    }
    if (!IsAxo7BankStagingName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(bankFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !RemovableStagingInfo(info)) {
      unsafe = true;
      // One bad entry stops the scan and fails the call, so nothing is removed.
      break;
    }
    entries.push_back({entry->d_name, info.st_dev, info.st_ino, info.st_size});
  }
  const bool closed = ::closedir(stream) == 0;
  if (unsafe) {
    message = "an AXO7 bank staging entry is unsafe to remove";
    return false;
  }
  if (readFailed || !closed) {
    message = "the AXO7 bank cleanup directory scan did not complete";
    return false;
  }
  return true;
}

bool CleanupStaleAxo7BankStagingFiles(const corvane::axo7::LiveLease& lease, const std::filesystem::path& dataRoot,
                                      const std::string& modelId, std::string& message) {
  message.clear();
  if (!lease.held()) {
    message = "the AXO7 live lease must be held before cleaning state banks";
    return false;
  }
  if (!dataRoot.is_absolute() || !IsBankModelIdComponent(modelId)) {
    message = "the AXO7 bank cleanup root or model is invalid";
    return false;
  }

  struct stat info {};
  ScopedFd rootFd = OpenOwnedDataRoot(dataRoot, info);
  if (!rootFd.valid()) {
    message = "the Corvane data directory changed before bank cleanup";
    return false;
  }

  int walkedFd = -1;
  switch (WalkBankDirectoryComponents(rootFd.get(), modelId, walkedFd, info)) {
    case BankWalkResult::Opened: break;
    case BankWalkResult::Missing: return true;
    case BankWalkResult::Unsafe: message = "an AXO7 bank directory component is unsafe"; return false;
    case BankWalkResult::NotOwned: message = "an AXO7 bank directory component is not safely owned"; return false;
  }
  ScopedFd bankFd(walkedFd);
  rootFd.Reset();

  std::vector<StaleBankStagingFile> entries;
  if (!RecordStaleAxo7BankStagingFiles(bankFd.get(), entries, message)) return false;
  if (entries.empty()) return true;

  size_t removed = 0;
  for (const StaleBankStagingFile& entry : entries) {
    struct stat current {};
    const char* failure = nullptr;
    // The entry is checked again just before unlinking; a file swapped in since the first pass has
    // another inode or size and stops the clean-up.
    if (::fstatat(bankFd.get(), entry.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameStagingFile(current, entry)) {
      failure = "an AXO7 bank staging entry changed during cleanup";
    } else if (::unlinkat(bankFd.get(), entry.name.c_str(), 0) != 0) {
      failure = "an AXO7 bank staging entry could not be removed";
    }
    if (failure != nullptr) {
      // Makes the removals already done durable before failing.
      if (removed > 0) ::fsync(bankFd.get());
      message = failure;
      return false;
    }
    ++removed;
  }

  if (::fsync(bankFd.get()) != 0) {
    message = "the AXO7 bank cleanup could not be synchronized";
    return false;
  }
  return true;
}
