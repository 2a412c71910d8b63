// Removes the stale bank staging files of one model's bank directory. Runs
// only with the live lease held, which every writer of these directories
// takes, so no staging file present can still be in the making.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "session/live_lease.h"

// One staging file seen by the first pass.
struct StaleBankStagingFile {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
};

// The first pass over an open bank directory: records every staging entry
// in the order read. False with the clean-up's message when no directory
// stream can be opened on it, an entry is unsafe to remove, or reading does
// not complete. Removes nothing.
bool RecordStaleAxo7BankStagingFiles(int bankFd, std::vector<StaleBankStagingFile>& entries, std::string& message);

// True when the model's bank directory holds no staging file afterwards or
// does not exist. Anything that is not exactly a staging file of this user
// blocks the whole clean-up and nothing is removed.
bool CleanupStaleAxo7BankStagingFiles(const corvane::axo7::LiveLease& lease, const std::filesystem::path& dataRoot,
                                      const std::string& modelId, std::string& message);
