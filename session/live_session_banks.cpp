/*
 * Saves, loads and resets the AXO7 state bank of the live session. Each bank operation first
 * checks the session and opens the bank directory through OpenBankPathOfSession, then works on
 * file descriptors instead of paths. After the runner has saved or loaded, it checks again that
 * the runner is healthy, the directory still has its name and the file is unchanged. A failure in
 * any of these checks stops the session, while an ordinary save or load failure only reports an
 * error. A save that fails is unlinked, so it leaves no partial file under the bank name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "session/audio_prompt_identity.h"
#include "session/bank_directory.h"
#include "session/bank_files.h"
#include "session/bank_working_directory.h"
#include "session/fd_writer.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/open_without_blocking.h"
#include "session/scoped_fd.h"

namespace {

constexpr const char* kBankSaveFailedMessage = "AXO7 could not save the requested state bank";

// Healthy means the runner is still running and has not flagged a failure; both save and load
// check this afterwards to decide whether to stop the session.
bool RunnerHealthy(const ilvarort::core::RealtimeRunner& runner) {
  return runner.running.load() && !runner.failed.load();
}

// The file we hold is the one the name still gives, and a safe bank once
// made private.
bool MakeSavedBankPrivate(int bankFd, const std::string& name, int createdFd) {
  ScopedFd file = OpenWithoutBlocking(bankFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file.valid()) return false;
  struct stat info {};
  struct stat created {};
  if (fstat(file.get(), &info) != 0 || fstat(createdFd, &created) != 0) return false;
  if (info.st_dev != created.st_dev || info.st_ino != created.st_ino) return false;
  if (!OwnedBankFileInfo(info) || fchmod(file.get(), 0600) != 0) return false;
  if (fstat(file.get(), &info) != 0 || !SafeBankFileInfo(info)) return false;
  return fsync(file.get()) == 0;
}

}  // namespace

// Every bank operation starts here, so a wrong session, a non-AXO7 instrument or a bad path fails
// before anything is opened. A path failure reports invalid_bank_path with the path helper's own
// message.
bool LiveSession::OpenBankPathOfSession(const std::string& requestedSessionId, const std::filesystem::path& file,
                                        int slot, bool forSave, RetainedBankDirectory& retained, std::string& code,
                                        std::string& message) const {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (!RequireAxo7(instrument_, code, message)) return false;
  std::string pathMessage;
  if (!OpenRetainedBankPath(bankRoot_, modelId_, file, slot, forSave, retained, pathMessage)) {
    return Fail(code, message, "invalid_bank_path", pathMessage);
  }
  return true;
}

bool LiveSession::SaveBank(const std::string& requestedSessionId, int slot, const std::filesystem::path& file,
                           std::string& code, std::string& message) {
  RetainedBankDirectory retained;
  if (!OpenBankPathOfSession(requestedSessionId, file, slot, true, retained, code, message)) {
    return false;
  }
  const std::string name = retained.fileName;
  struct stat existing {};
  // This check rejects an existing name, and also any stat failure other than ENOENT, such as a
  // permission error.
  if (fstatat(retained.bankFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    CloseRetainedBankDirectory(retained);
    return Fail(code, message, "invalid_bank_path", "the bank partial path must not already exist");
  }
  // Made here, exclusively and private, and written through this descriptor,
  // so a link planted under the name cannot redirect the state.
  ScopedFd created(openat(retained.bankFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created.valid()) {
    // Only a name that appeared since the check is the caller's mistake; a
    // directory that takes no new file (read-only, full) is a failed save.
    const bool exists = errno == EEXIST;
    CloseRetainedBankDirectory(retained);
    if (exists) {
      return Fail(code, message, "invalid_bank_path", "the bank partial path must not already exist");
    }
    return Fail(code, message, "bank_save_failed", kBankSaveFailedMessage);
  }
  bool saved = false;
  bool restored = false;
  {
    // The working directory is changed to the bank directory only for the length of save_state,
    // under workingDirectoryMutex_. The runner gets a /dev/fd path, and FdWriter writes through
    // the created descriptor.
    ScopedBankWorkingDirectory workingDirectory(workingDirectoryMutex_, retained.bankFd);
    if (!workingDirectory.changed()) {
      unlinkat(retained.bankFd, name.c_str(), 0);
      CloseRetainedBankDirectory(retained);
      return Fail(code, message, "invalid_bank_path", "the AXO7 bank directory could not be retained for saving");
    }
    saved = runner_->save_state(std::make_shared<FdWriter>(created.get(), name),
                                "/dev/fd/" + std::to_string(created.get()));
    restored = workingDirectory.Restore();
  }
  // These checks run after the save whether or not it succeeded, and good is only tested when
  // saved is true. The descriptor is closed before any unlink.
  const bool healthy = RunnerHealthy(*runner_);
  const bool named = RetainedBankDirectoryStillNamed(retained);
  const bool good = saved && MakeSavedBankPrivate(retained.bankFd, name, created.get());
  created.Reset();
  // Any failed condition removes the new file, so a rejected save never leaves a bank under the
  // name.
  if (!(saved && healthy && restored && named && good)) {
    unlinkat(retained.bankFd, name.c_str(), 0);
  }
  CloseRetainedBankDirectory(retained);

  // When several checks fail, the stop message follows this order: restore failure first, then a
  // renamed directory, then an unhealthy runner, then a file that failed MakeSavedBankPrivate. A
  // save that simply returned false with everything else intact is not a stop.
  const char* stopMessage = nullptr;
  if (!restored) {
    stopMessage = "AXO7 stopped because its bank save working directory could not be restored";
  } else if (!named) {
    stopMessage = "AXO7 stopped because its bank directory changed while saving";
  } else if (!healthy) {
    stopMessage = "AXO7 stopped while saving the requested state bank";
  } else if (saved && !good) {
    stopMessage = "AXO7 stopped after producing an unsafe or incomplete state bank";
  }
  if (stopMessage != nullptr) {
    Stop();
    return Fail(code, message, "session_stopped", stopMessage);
  }
  if (saved) return true;
  return Fail(code, message, "bank_save_failed", kBankSaveFailedMessage);
}

bool LiveSession::LoadBank(const std::string& requestedSessionId, int slot, const std::filesystem::path& file,
                           const AudioPromptIdentity& expected, std::string& code, std::string& message) {
  RetainedBankDirectory retained;
  if (!OpenBankPathOfSession(requestedSessionId, file, slot, false, retained, code, message)) {
    return false;
  }
  // The bank must still match the identity the caller verified earlier and pass SafeBankFileInfo
  // before the runner reads it through /dev/fd.
  ScopedFd bank = OpenWithoutBlocking(retained.bankFd, retained.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (!bank.valid() || fstat(bank.get(), &info) != 0 || !StatMatchesAudioPromptIdentity(info, expected) ||
      !SafeBankFileInfo(info)) {
    return Fail(code, message, "invalid_bank_path", "the bank no longer matches the verified state file");
  }
  const bool loaded = runner_->load_state("/dev/fd/" + std::to_string(bank.get()));
  const bool healthy = RunnerHealthy(*runner_);
  // The identity is compared again after the load to catch a file changed during reading. A change
  // takes precedence over a renamed directory in the stop message.
  const bool unchanged = fstat(bank.get(), &info) == 0 && StatMatchesAudioPromptIdentity(info, expected);
  const bool named = RetainedBankDirectoryStillNamed(retained);
  bank.Reset();
  CloseRetainedBankDirectory(retained);
  if (!unchanged || !named) {
    Stop();
    return Fail(code, message, "session_stopped",
                !unchanged ? "AXO7 stopped because the bank changed while it was being loaded"
                           : "AXO7 stopped because its bank directory changed while loading");
  }
  // A load that returns false on a healthy runner keeps the session running and reports
  // bank_load_failed; an unhealthy runner stops it.
  if (healthy) {
    if (loaded) return true;
    return Fail(code, message, "bank_load_failed", "AXO7 could not load the requested state bank");
  }
  Stop();
  return Fail(code, message, "session_stopped", "AXO7 stopped while loading the requested state bank");
}

bool LiveSession::FactoryReset(const std::string& requestedSessionId, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  if (!RequireAxo7(instrument_, code, message)) return false;
  // If the runner is no longer running, or has failed after the reset, the session is stopped.
  runner_->reset_to_factory();
  if (RunnerHealthy(*runner_)) return true;
  Stop();
  return Fail(code, message, "session_stopped", "AXO7 did not resume after restoring factory state");
}
