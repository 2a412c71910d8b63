/*
 * Two predicates on a bank file's stat record, the second adding a permission check to the first;
 * neither touches the file system.
 */
#include "session/bank_files.h"

#include <unistd.h>

#include "session/bank_names.h"

bool OwnedBankFileInfo(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && info.st_nlink == 1 && info.st_size >= 1 &&
         info.st_size <= kMaxBankBytes;
}

bool SafeBankFileInfo(const struct stat& info) { return OwnedBankFileInfo(info) && (info.st_mode & 077) == 0; }
