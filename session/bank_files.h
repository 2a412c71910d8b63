// Checks of a bank file's stat record.
#pragma once

#include <sys/stat.h>

// A regular file of the user with exactly one link and 1 to kMaxBankBytes
// bytes, without regard to its permission bits.
bool OwnedBankFileInfo(const struct stat& info);

// OwnedBankFileInfo and no group or other permission bits (mode & 077 = 0).
bool SafeBankFileInfo(const struct stat& info);
