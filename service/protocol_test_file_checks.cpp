// The checks in the private temporary directory: the audio decoders against
// written files and a link, the live lease in one process, across a forked
// child and against hostile lease paths, and the bank names, directory, file
// and clean-up rules against a real bank tree with planted links.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "service/protocol_test_checks.h"
#include "service/protocol_test_fixtures.h"
#include "session/audio_prompt_identity.h"
#include "session/bank_directory.h"
#include "session/bank_files.h"
#include "session/bank_names.h"
#include "session/bank_working_directory.h"
#include "session/live_lease.h"
#include "session/scoped_fd.h"
#include "session/stale_staging_cleanup.h"
#include "session/types.h"
#include "session/user_audio_decoding.h"

namespace fs = std::filesystem;
using corvane::axo7::LiveLease;

namespace {

// The model directory name at the end of bankDirectory. It is also passed to every bank-path and
// cleanup call.
constexpr char kModelName[] = "test-model";
// Per the name checks in CheckBankNamesAndDirectory, this one is both a staging name and the save
// name for slot 0. The second name is a staging name but not a save name for slot 0.
constexpr char kElectronStagingName[] = ".bank-1.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors";
constexpr char kAuStagingName[] = ".AABBCCDD-EEFF-0011-2233-445566778899.partial.safetensors";
// Written with its terminating zero (sizeof), so the victim file holds exactly 16 bytes.
constexpr char kLeaseVictimBytes[] = "must-not-change";  // 16 bytes with its terminating zero

// The fixture files the harness removes at the end.
constexpr const char* kFixtureFiles[] = {
    "prompt-link.wav", "resample.wav",   "repeat.wav",       "truncate.wav",
    "stereo.aiff",     "compressed.caf", "bank.safetensors", "oversized-bank.safetensors",
};

// The outputs of one decode call, cleared before each.
struct Decoded {
  std::vector<float> samples;
  std::string label;
  std::string code;
  std::string message;
  std::uint64_t frames = 0;

  // Every decode check clears first. A code, label or sample left from an earlier call could
  // otherwise satisfy a later check's expectations.
  Decoded& Cleared() {
    samples.clear();
    label.clear();
    code.clear();
    message.clear();
    frames = 0;
    return *this;
  }
};

// O_EXCL makes creation fail on any existing entry at the path, including a planted link, rather
// than opening it. Mode 0600 leaves the file private to the owner.
ScopedFd CreateFixtureFile(const fs::path& file) {
  return ScopedFd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// True only when the file was created and Reset reported success.
bool CreateEmptyFile(const fs::path& file) {
  ScopedFd fd = CreateFixtureFile(file);
  return fd.valid() && fd.Reset();
}

// O_NOFOLLOW makes a final component that is a symbolic link fail to open.
ScopedFd OpenDirectory(const char* path) {
  return ScopedFd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The file's identity as the parent would approve it; all zero on failure.
bool IdentityOf(const fs::path& file, AudioPromptIdentity& identity) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && AudioPromptIdentityFromStat(info, identity)) return true;
  identity = {};
  return false;
}

bool Exists(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0;
}

// Only ENOENT counts. A stat that fails for another reason, such as EACCES, does not pass as
// removed.
bool Missing(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) != 0 && errno == ENOENT;
}

bool IsSymbolicLink(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool IsRegularFile(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool HasLinkCount(const fs::path& file, nlink_t links) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && info.st_nlink == links;
}

bool HasSize(const fs::path& file, off_t size) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && info.st_size == size;
}

bool HasSampleAbove(const std::vector<float>& samples, float level) {
  for (float sample : samples) {
    if (std::fabs(sample) > level) return true;
  }
  return false;
}

// Written as !(x < level) so that a NaN sample also fails the check.
bool AllBelow(const std::vector<float>& samples, float level) {
  for (float sample : samples) {
    if (!(std::fabs(sample) < level)) return false;
  }
  return true;
}

// Samples 8 to 15 repeat samples 0 to 7.
bool RepeatsFirstEight(const std::vector<float>& samples) {
  // Too short a vector fails instead of being read past its end. The 0.000001 tolerance allows
  // only rounding differences.
  if (samples.size() < 16) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (std::fabs(samples[i + 8] - samples[i]) > 0.000001f) return false;
  }
  return true;
}

// Device and inode identify the directory; owner and mode show it was not changed. Times are
// deliberately not compared.
bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

// Opening "." and using fstat reads the current working directory of the whole process.
bool StatWorkingDirectory(struct stat& info) {
  ScopedFd current = OpenDirectory(".");
  return current.valid() && ::fstat(current.get(), &info) == 0;
}

// Retries only after EINTR. End of file (count 0) or any other error gives false.
bool ReadOneByte(int fd, char& byte) {
  for (;;) {
    const ssize_t count = ::read(fd, &byte, 1);
    if (count == 1) return true;
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

bool WriteOneByte(int fd, char byte) {
  for (;;) {
    const ssize_t count = ::write(fd, &byte, 1);
    if (count == 1) return true;
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

// The fixtures of the checks, named as the failure texts name them.
struct FileChecks {
  // Every path derives from tmp. The bank directory is
  // tmp/Corvane/Library/instruments/axo7/banks/test-model, and both staging files sit inside it.
  FileChecks(ProtocolTestRecord& outcomes, const fs::path& directory)
      : record(outcomes),
        tmp(directory),
        wave(tmp / "resample.wav"),
        repeatWave(tmp / "repeat.wav"),
        truncateWave(tmp / "truncate.wav"),
        aiff(tmp / "stereo.aiff"),
        compressed(tmp / "compressed.caf"),
        link(tmp / "prompt-link.wav"),
        bank(tmp / "bank.safetensors"),
        oversized(tmp / "oversized-bank.safetensors"),
        leaseRoot(tmp / "Corvane"),
        bankDirectory(leaseRoot / "Library" / "instruments" / "axo7" / "banks" / kModelName),
        electronStaging(bankDirectory / kElectronStagingName),
        auStaging(bankDirectory / kAuStagingName) {}

  // The order is required. The one-process lease check creates leaseRoot. The bank-directory check
  // builds the tree and fills protocolBankDirectory and freshStagingCreated. Cleanup uses those,
  // then removes the tree but keeps leaseRoot for the two later lease checks. The hostile-path
  // check removes leaseRoot. The last check reuses wave and waveIdentity from the first one.
  void Run() {
    CheckAudioPromptDecoding();
    CheckLeaseInOneProcess();
    CheckBankNamesAndDirectory();
    CheckStaleStagingCleanup();
    CheckLeaseAcrossProcesses();
    CheckHostileLeasePaths();
    CheckBankFiles();
    CheckFurtherFormatsAndLink();
  }

  void CheckAudioPromptDecoding();
  void CheckLeaseInOneProcess();
  void CheckBankNamesAndDirectory();
  void CheckBankDirectoryScenario();
  void CheckStaleStagingCleanup();
  void CheckLeaseAcrossProcesses();
  void CheckHostileLeasePaths();
  void CheckBankFiles();
  void CheckFurtherFormatsAndLink();

  ProtocolTestRecord& record;
  const fs::path tmp;
  const fs::path wave;
  const fs::path repeatWave;
  const fs::path truncateWave;
  const fs::path aiff;
  const fs::path compressed;
  const fs::path link;
  const fs::path bank;
  const fs::path oversized;
  const fs::path leaseRoot;
  const fs::path bankDirectory;
  const fs::path electronStaging;
  const fs::path auStaging;

  // Set by CheckAudioPromptDecoding and reused by the link check at the end.
  AudioPromptIdentity waveIdentity;
  // Opened in CheckBankDirectoryScenario. CheckStaleStagingCleanup checks it again after the
  // library swap and then closes it.
  RetainedBankDirectory protocolBankDirectory;
  bool freshStagingCreated = false;
  Decoded decoded;
  // busy and message are shared out-parameters. Each check reads busy directly after its own call,
  // before another call overwrites it.
  bool busy = false;
  std::string message;
};

void FileChecks::CheckAudioPromptDecoding() {
  // Eight frames at 8000 Hz, so decoding must resample and stretch a tiny input to the full prompt
  // length.
  PROTOCOL_TEST_CHECK(record, WriteProtocolTestWave(wave, 8000, 8) && IdentityOf(wave, waveIdentity));
  // Declares the file one byte larger than it really is. The decoder must compare the file with
  // the approved identity and refuse it with no samples.
  AudioPromptIdentity mismatchedIdentity = waveIdentity;
  mismatchedIdentity.size += 1;

  decoded.Cleared();
  PROTOCOL_TEST_CHECK(record, !DecodeAudioPrompt(wave, mismatchedIdentity, decoded.samples, decoded.label, decoded.code,
                                                 decoded.message) &&
                                  decoded.code == "invalid_audio_prompt" && decoded.samples.empty());
  decoded.Cleared();
  // The label must be the file name alone, not the path. At least one sample above 0.001 shows the
  // output is not silence.
  PROTOCOL_TEST_CHECK(
      record, DecodeAudioPrompt(wave, waveIdentity, decoded.samples, decoded.label, decoded.code, decoded.message) &&
                  decoded.samples.size() == kAudioPromptSamples && decoded.label == "resample.wav" &&
                  HasSampleAbove(decoded.samples, 0.001f));
  decoded.Cleared();
  // samples.size() == 2 * frames requires two interleaved values per prefill frame.
  PROTOCOL_TEST_CHECK(
      record, DecodePrefillAudio(wave, waveIdentity, decoded.samples, decoded.frames, decoded.code, decoded.message) &&
                  decoded.frames >= 1 && decoded.frames <= kMaxPrefillFrames &&
                  decoded.samples.size() == 2 * decoded.frames);
}

void FileChecks::CheckLeaseInOneProcess() {
  LiveLease firstLease;
  LiveLease secondLease;
  // leaseRoot must exist before any lease is taken. Mode 0700 keeps it private.
  PROTOCOL_TEST_CHECK(record, mkdir(leaseRoot.c_str(), 0700) == 0);
  PROTOCOL_TEST_CHECK(
      record, firstLease.TryAcquire(leaseRoot, "protocol-test-one", busy, message) && !busy && firstLease.held());
  // The second acquire in the same process must report busy while the first lease is held. This
  // shows the lease excludes holders within one process too.
  PROTOCOL_TEST_CHECK(
      record, !secondLease.TryAcquire(leaseRoot, "protocol-test-two", busy, message) && busy && !secondLease.held());
  firstLease.Release();
  PROTOCOL_TEST_CHECK(
      record, secondLease.TryAcquire(leaseRoot, "protocol-test-two", busy, message) && !busy && secondLease.held());
  secondLease.Release();
}

// Axo7BankName(0) being "bank-1.safetensors" shows slots are numbered from zero while names count
// from one.
void FileChecks::CheckBankNamesAndDirectory() {
  PROTOCOL_TEST_CHECK(record,
                      IsAxo7BankStagingName(kElectronStagingName) && IsAxo7BankStagingName(kAuStagingName) &&
                          !IsAxo7BankStagingName(".bank-4.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors") &&
                          !IsAxo7BankStagingName(".bank-1.not-a-uuid.partial.safetensors") &&
                          IsAxo7BankSaveName(kElectronStagingName, 0) && !IsAxo7BankSaveName(kElectronStagingName, 1) &&
                          !IsAxo7BankSaveName(kAuStagingName, 0) && Axo7BankName(0) == "bank-1.safetensors");
  CheckBankDirectoryScenario();
}

void FileChecks::CheckBankDirectoryScenario() {
  std::error_code ignored;
  // The error code is ignored because treeMade already records failure. Each component from
  // Library down is then set to 0700, so its mode does not depend on the umask; the first failure
  // stops the loop.
  bool treeMade = fs::create_directories(bankDirectory, ignored);
  fs::path component = leaseRoot;
  for (const char* name : {"Library", "instruments", "axo7", "banks", kModelName}) {
    component /= name;
    if (!treeMade || ::chmod(component.c_str(), 0700) != 0) {
      treeMade = false;
      break;
    }
  }
  if (treeMade) {
    // Both staging files are made before the retained path is opened, so cleanup later has files
    // to remove.
    const bool electronCreated = CreateEmptyFile(electronStaging);
    const bool auCreated = CreateEmptyFile(auStaging);
    freshStagingCreated = electronCreated && auCreated;
  }

  bool bankDirectoryRetained = false;
  if (freshStagingCreated) {
    // Here true goes with a staging save path for slot 0; the load checks below pass false with a
    // final bank name.
    bankDirectoryRetained =
        OpenRetainedBankPath(leaseRoot, kModelName, electronStaging, 0, true, protocolBankDirectory, message) &&
        RetainedBankDirectoryStillNamed(protocolBankDirectory);
  }

  // other is reused for three attempts and closed after each one, whether or not it opened.
  RetainedBankDirectory other;
  const bool wrongSaveSlotRejected =
      !OpenRetainedBankPath(leaseRoot, kModelName, electronStaging, 1, true, other, message);
  CloseRetainedBankDirectory(other);
  // For slot 0, a load is accepted only for exactly bank-1.safetensors; bank-2.safetensors must be
  // refused.
  const bool exactLoadSlotAccepted =
      OpenRetainedBankPath(leaseRoot, kModelName, bankDirectory / "bank-1.safetensors", 0, false, other, message);
  CloseRetainedBankDirectory(other);
  const bool wrongLoadSlotRejected =
      !OpenRetainedBankPath(leaseRoot, kModelName, bankDirectory / "bank-2.safetensors", 0, false, other, message);
  CloseRetainedBankDirectory(other);

  struct stat before {};
  struct stat inside {};
  struct stat after {};
  // While the scoped object lives, the working directory must be the retained bank directory.
  // After the scope ends it must match the directory from before. The mutex is local because only
  // the constructor needs one.
  const bool beforeTaken = StatWorkingDirectory(before);
  bool insideBankDirectory = false;
  {
    std::mutex workingDirectoryMutex;
    ScopedBankWorkingDirectory scoped(workingDirectoryMutex, protocolBankDirectory.bankFd);
    insideBankDirectory =
        StatWorkingDirectory(inside) && SameBankDirectoryIdentity(inside, protocolBankDirectory.bankInfo);
  }
  const bool workingDirectoryScoped =
      beforeTaken && insideBankDirectory && StatWorkingDirectory(after) && SameDirectoryState(after, before);

  // Without a held lease, cleanup must fail and delete neither staging file.
  LiveLease notHeldLease;
  const bool missingLeaseRejected = !CleanupStaleAxo7BankStagingFiles(notHeldLease, leaseRoot, kModelName, message);
  const bool electronStagingKept = Exists(electronStaging);
  const bool auStagingKept = Exists(auStaging);

  // One combined check, so a failure reports the whole condition and not the part that failed.
  PROTOCOL_TEST_CHECK(record, freshStagingCreated && bankDirectoryRetained && wrongSaveSlotRejected &&
                                  exactLoadSlotAccepted && wrongLoadSlotRejected && workingDirectoryScoped &&
                                  missingLeaseRejected && electronStagingKept && auStagingKept);
}

void FileChecks::CheckStaleStagingCleanup() {
  LiveLease cleanupLease;
  // This lease stays held through every planted-file case below. Each refusal therefore comes from
  // the planted entry and not from a missing lease.
  const bool cleanupLeaseTaken = cleanupLease.TryAcquire(leaseRoot, "protocol-test-bank-cleanup", busy, message);

  const bool freshCleanupSucceeded = freshStagingCreated && cleanupLeaseTaken &&
                                     CleanupStaleAxo7BankStagingFiles(cleanupLease, leaseRoot, kModelName, message);
  const bool electronStagingRemoved = Missing(electronStaging);
  const bool auStagingRemoved = Missing(auStaging);
  PROTOCOL_TEST_CHECK(record, freshCleanupSucceeded && electronStagingRemoved && auStagingRemoved);

  // A staging-shaped name that is a symbolic link to /dev/null. Cleanup must fail and leave the
  // link in place.
  const fs::path stagingLink = bankDirectory / ".11111111-2222-3333-4444-555555555555.partial.safetensors";
  const bool stagingLinkMade = ::symlink("/dev/null", stagingLink.c_str()) == 0;
  PROTOCOL_TEST_CHECK(record, stagingLinkMade &&
                                  !CleanupStaleAxo7BankStagingFiles(cleanupLease, leaseRoot, kModelName, message) &&
                                  IsSymbolicLink(stagingLink));
  ::unlink(stagingLink.c_str());

  // A staging name hard-linked to a file outside the bank tree, giving a link count of 2. Cleanup
  // must fail and must not unlink it.
  const fs::path hardLinkVictim = tmp / "bank-staging-hardlink-victim";
  const fs::path stagingHardLink = bankDirectory / ".22222222-3333-4444-5555-666666666666.partial.safetensors";
  const bool victimCreated = CreateEmptyFile(hardLinkVictim);
  const bool stagingHardLinked = victimCreated && ::link(hardLinkVictim.c_str(), stagingHardLink.c_str()) == 0;
  PROTOCOL_TEST_CHECK(record, victimCreated && stagingHardLinked &&
                                  !CleanupStaleAxo7BankStagingFiles(cleanupLease, leaseRoot, kModelName, message) &&
                                  HasLinkCount(stagingHardLink, 2));
  ::unlink(stagingHardLink.c_str());
  ::unlink(hardLinkVictim.c_str());

  // One byte over kMaxBankBytes, reached through ftruncate without writing data. Cleanup must fail
  // and leave the size unchanged.
  const fs::path oversizedStaging = bankDirectory / ".bank-2.33333333-4444-5555-6666-777777777777.partial.safetensors";
  bool oversizedStagingCreated = false;
  bool oversizedStagingExtended = false;
  {
    ScopedFd staging = CreateFixtureFile(oversizedStaging);
    oversizedStagingCreated = staging.valid();
    oversizedStagingExtended = oversizedStagingCreated && ::ftruncate(staging.get(), kMaxBankBytes + 1) == 0;
  }
  PROTOCOL_TEST_CHECK(record, oversizedStagingCreated && oversizedStagingExtended &&
                                  !CleanupStaleAxo7BankStagingFiles(cleanupLease, leaseRoot, kModelName, message) &&
                                  HasSize(oversizedStaging, kMaxBankBytes + 1));
  ::unlink(oversizedStaging.c_str());

  // The real Library is moved outside leaseRoot and a symbolic link is put in its place. Cleanup
  // must refuse the redirected path and leave the staging file in the moved tree. The retained
  // directory must also notice that its path no longer names it.
  const char* const redirectedStagingName = ".bank-3.44444444-5555-6666-7777-888888888888.partial.safetensors";
  const fs::path library = leaseRoot / "Library";
  const fs::path externalLibrary = tmp / "external-bank-library";
  const fs::path externalStaging =
      externalLibrary / "instruments" / "axo7" / "banks" / kModelName / redirectedStagingName;
  const bool redirectedStagingCreated = CreateEmptyFile(bankDirectory / redirectedStagingName);
  const bool libraryMoved = ::rename(library.c_str(), externalLibrary.c_str()) == 0;
  const bool libraryLinked = libraryMoved && ::symlink(externalLibrary.c_str(), library.c_str()) == 0;
  PROTOCOL_TEST_CHECK(record, redirectedStagingCreated && libraryMoved && libraryLinked &&
                                  !CleanupStaleAxo7BankStagingFiles(cleanupLease, leaseRoot, kModelName, message) &&
                                  !RetainedBankDirectoryStillNamed(protocolBankDirectory) &&
                                  IsRegularFile(externalStaging));

  // Restores the original Library before removing anything, so the unlinks below act on the real
  // tree.
  if (libraryLinked) ::unlink(library.c_str());
  if (libraryMoved) ::rename(externalLibrary.c_str(), library.c_str());
  CloseRetainedBankDirectory(protocolBankDirectory);
  ::unlink((bankDirectory / redirectedStagingName).c_str());
  ::unlink(externalStaging.c_str());
  cleanupLease.Release();
  ::unlink(electronStaging.c_str());
  ::unlink(auStaging.c_str());
  // Removes test-model, banks, axo7, instruments and Library from the bottom up, stopping before
  // leaseRoot. rmdir fails quietly on any directory that is still not empty.
  for (fs::path directory = bankDirectory; directory != leaseRoot; directory = directory.parent_path()) {
    ::rmdir(directory.c_str());
  }
}

// Two pipes with O_CLOEXEC. The fork happens only when both exist; otherwise pid stays -1 and the
// checks fail.
void FileChecks::CheckLeaseAcrossProcesses() {
  LiveLease parentLease;
  int childToParent[2] = {-1, -1};
  int parentToChild[2] = {-1, -1};
  const bool childToParentMade = ::pipe2(childToParent, O_CLOEXEC) == 0;
  const bool parentToChildMade = ::pipe2(parentToChild, O_CLOEXEC) == 0;
  const bool childPipesReady = childToParentMade && parentToChildMade;
  pid_t pid = -1;
  if (childPipesReady) pid = ::fork();

  // Child: closes the ends it does not use, takes the lease and reports '1' or '0'. It then blocks
  // until the parent writes, so it holds the lease while the parent tries.
  if (pid == 0) {
    ::close(childToParent[0]);
    ::close(parentToChild[1]);
    // _exit skips this lease's destructor, atexit handlers and stdio flushing. The lease is never
    // released explicitly, so only the process ending can free it.
    LiveLease childLease;
    bool childBusy = false;
    std::string childMessage;
    const bool childHolds = childLease.TryAcquire(leaseRoot, "protocol-test-child", childBusy, childMessage);
    const bool reported = WriteOneByte(childToParent[1], childHolds ? '1' : '0');
    char go = 0;
    ReadOneByte(parentToChild[0], go);
    ::_exit(reported && childHolds ? 0 : 1);
  }

  // When a pipe failed, the ends that did open are closed here. When the pipes exist but the fork
  // failed, the same ends are closed below.
  if (childPipesReady) {
    ::close(childToParent[1]);
    ::close(parentToChild[0]);
  } else {
    for (int fd : {childToParent[0], childToParent[1], parentToChild[0], parentToChild[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  char report = 0;
  // Waiting for the child's report first guarantees the child holds the lease when the parent
  // tries. The parent must then see busy, not a plain failure.
  const bool childReported = pid > 0 && ReadOneByte(childToParent[0], report) && report == '1';
  PROTOCOL_TEST_CHECK(record, childPipesReady && childReported);
  PROTOCOL_TEST_CHECK(record, childReported &&
                                  !parentLease.TryAcquire(leaseRoot, "protocol-test-parent", busy, message) && busy &&
                                  !parentLease.held());

  bool childExited = false;
  // Closing the write end after the go byte gives the child end of file even if the write failed,
  // so its read cannot block forever.
  if (pid > 0) WriteOneByte(parentToChild[1], '1');
  if (childPipesReady) ::close(parentToChild[1]);
  if (pid > 0) {
    int status = 0;
    pid_t waited = -1;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // The child must exit normally with status 0, which requires it to have both held and
    // reported. Only then must the parent's second acquire succeed.
    childExited = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  PROTOCOL_TEST_CHECK(record, childExited && parentLease.TryAcquire(leaseRoot, "protocol-test-parent", busy, message) &&
                                  !busy && parentLease.held());
  parentLease.Release();
  if (childPipesReady) ::close(childToParent[0]);
}

void FileChecks::CheckHostileLeasePaths() {
  // The lock path inside Runtime is unlinked first, so the hard link below can take its name.
  const fs::path runtime = leaseRoot / "Runtime";
  const fs::path lockPath = runtime / "axo7-live.lock";
  const fs::path leaseVictim = tmp / "lease-victim";
  ::unlink(lockPath.c_str());
  bool victimWritten = false;
  {
    ScopedFd victim = CreateFixtureFile(leaseVictim);
    victimWritten = victim.valid() && ::write(victim.get(), kLeaseVictimBytes, sizeof kLeaseVictimBytes) ==
                                          static_cast<ssize_t>(sizeof kLeaseVictimBytes);
  }
  // The lock name becomes a second link to a file holding 16 known bytes. Acquiring must be
  // refused without writing to that file.
  const bool victimLinked = victimWritten && ::link(leaseVictim.c_str(), lockPath.c_str()) == 0;
  LiveLease hardLinkLease;
  const bool hardLinkRejected =
      victimLinked && !hardLinkLease.TryAcquire(leaseRoot, "protocol-test-hardlink", busy, message);
  bool victimUnchanged = false;
  {
    ScopedFd victim(::open(leaseVictim.c_str(), O_RDONLY | O_CLOEXEC));
    // One byte larger than expected, so a file that grew returns more than 16 bytes and fails the
    // comparison.
    char readBack[sizeof kLeaseVictimBytes + 1] = {};
    victimUnchanged =
        victim.valid() &&
        ::read(victim.get(), readBack, sizeof readBack) == static_cast<ssize_t>(sizeof kLeaseVictimBytes) &&
        std::memcmp(readBack, kLeaseVictimBytes, sizeof kLeaseVictimBytes) == 0;
  }
  PROTOCOL_TEST_CHECK(record, hardLinkRejected && !hardLinkLease.held() && victimUnchanged);
  ::unlink(lockPath.c_str());
  ::unlink(leaseVictim.c_str());

  // Runtime is replaced by a link to "." so it resolves to leaseRoot itself. The acquire must fail
  // with busy false: a refusal, not contention.
  const fs::path retainedRuntime = leaseRoot / "Runtime-retained";
  const bool runtimeMoved = ::rename(runtime.c_str(), retainedRuntime.c_str()) == 0;
  const bool runtimeSwapped = runtimeMoved && ::symlink(".", runtime.c_str()) == 0;
  LiveLease swapLease;
  PROTOCOL_TEST_CHECK(record, runtimeSwapped &&
                                  !swapLease.TryAcquire(leaseRoot, "protocol-test-runtime-swap", busy, message) &&
                                  !busy && !swapLease.held());
  ::unlink(runtime.c_str());
  ::rename(retainedRuntime.c_str(), runtime.c_str());
  ::rmdir(runtime.c_str());
  ::rmdir(leaseRoot.c_str());
}

void FileChecks::CheckBankFiles() {
  struct stat bankInfo {};
  ScopedFd bankFd = CreateFixtureFile(bank);
  const bool bankCreated = bankFd.valid();
  // 1024 bytes in a file with mode 0600 must pass SafeBankFileInfo. The extension check must also
  // reject a name that does not end in .safetensors.
  const bool bankTruncated = bankCreated && ::ftruncate(bankFd.get(), 1024) == 0;
  const bool bankStatted = bankTruncated && ::fstat(bankFd.get(), &bankInfo) == 0;
  PROTOCOL_TEST_CHECK(record, HasSafetensorsExtension(bank) && !HasSafetensorsExtension(tmp / "bank.partial") &&
                                  bankCreated && bankTruncated && bankStatted && SafeBankFileInfo(bankInfo));

  struct stat sharedBankInfo {};
  struct stat privateBankInfo {};
  // The same descriptor is checked first as 0644, which must be owned but not accepted, and then
  // back as 0600, which must be accepted again.
  const bool sharedModeSet =
      bankCreated && ::fchmod(bankFd.get(), 0644) == 0 && ::fstat(bankFd.get(), &sharedBankInfo) == 0;
  const bool privateModeSet =
      bankCreated && ::fchmod(bankFd.get(), 0600) == 0 && ::fstat(bankFd.get(), &privateBankInfo) == 0;
  bankFd.Reset();
  PROTOCOL_TEST_CHECK(record, sharedModeSet && OwnedBankFileInfo(sharedBankInfo) && !SafeBankFileInfo(sharedBankInfo) &&
                                  privateModeSet && SafeBankFileInfo(privateBankInfo));

  const fs::path bankHardLink = tmp / "bank-hardlink.safetensors";
  struct stat linkedBankInfo {};
  // lstat on the original name sees a link count of 2 while the hard link exists. The link is
  // removed once the result is stored, before the check.
  const bool bankHardLinked = ::link(bank.c_str(), bankHardLink.c_str()) == 0;
  const bool linkedBankStatted = ::lstat(bank.c_str(), &linkedBankInfo) == 0;
  ::unlink(bankHardLink.c_str());
  PROTOCOL_TEST_CHECK(record, bankHardLinked && linkedBankStatted && !SafeBankFileInfo(linkedBankInfo));

  struct stat oversizedInfo {};
  ScopedFd oversizedFd = CreateFixtureFile(oversized);
  const bool oversizedCreated = oversizedFd.valid();
  // One byte over kMaxBankBytes must fail SafeBankFileInfo even with mode 0600. The file is closed
  // before the check so it is not left open.
  const bool oversizedTruncated = oversizedCreated && ::ftruncate(oversizedFd.get(), kMaxBankBytes + 1) == 0;
  const bool oversizedStatted = oversizedTruncated && ::fstat(oversizedFd.get(), &oversizedInfo) == 0;
  const bool oversizedClosed = oversizedCreated && oversizedFd.Reset();
  PROTOCOL_TEST_CHECK(record, oversizedCreated && oversizedTruncated && oversizedStatted && oversizedClosed &&
                                  !SafeBankFileInfo(oversizedInfo));
}

void FileChecks::CheckFurtherFormatsAndLink() {
  AudioPromptIdentity repeatIdentity;
  AudioPromptIdentity truncateIdentity;
  AudioPromptIdentity aiffIdentity;
  AudioPromptIdentity compressedIdentity;

  // Eight frames at 16000 Hz. The full-length output must repeat the eight-step pattern, so
  // samples 8 to 15 equal samples 0 to 7.
  PROTOCOL_TEST_CHECK(record, WriteProtocolTestWave(repeatWave, 16000, 8) && IdentityOf(repeatWave, repeatIdentity));
  decoded.Cleared();
  PROTOCOL_TEST_CHECK(record, DecodeAudioPrompt(repeatWave, repeatIdentity, decoded.samples, decoded.label,
                                                decoded.code, decoded.message) &&
                                  decoded.samples.size() == kAudioPromptSamples && RepeatsFirstEight(decoded.samples));

  // Marker samples are 1024 until sample 160000 and 30000 after it. If decoding scales 16-bit
  // values to ±1, 1024 gives about 0.031 and 30000 about 0.92. AllBelow(0.1) therefore holds only
  // if no sample from the later part reaches the output.
  PROTOCOL_TEST_CHECK(record, WriteProtocolTestWave(truncateWave, 16000, kAudioPromptSamples + 8, true) &&
                                  IdentityOf(truncateWave, truncateIdentity));
  decoded.Cleared();
  PROTOCOL_TEST_CHECK(record, DecodeAudioPrompt(truncateWave, truncateIdentity, decoded.samples, decoded.label,
                                                decoded.code, decoded.message) &&
                                  decoded.samples.size() == kAudioPromptSamples && AllBelow(decoded.samples, 0.1f));

  // A stereo big-endian PCM AIFF file must still decode to exactly kAudioPromptSamples, with a
  // label and audible samples.
  PROTOCOL_TEST_CHECK(record, WriteProtocolTestConvertedAudio(aiff, kAudioFileAIFFType, kAudioFormatLinearPCM, 2) &&
                                  IdentityOf(aiff, aiffIdentity));
  decoded.Cleared();
  PROTOCOL_TEST_CHECK(
      record, DecodeAudioPrompt(aiff, aiffIdentity, decoded.samples, decoded.label, decoded.code, decoded.message) &&
                  decoded.samples.size() == kAudioPromptSamples && decoded.label == "stereo.aiff" &&
                  HasSampleAbove(decoded.samples, 0.001f));

  // A µ-law CAF file checks a compressed input format.
  PROTOCOL_TEST_CHECK(record, WriteProtocolTestConvertedAudio(compressed, kAudioFileCAFType, kAudioFormatULaw) &&
                                  IdentityOf(compressed, compressedIdentity));
  decoded.Cleared();
  PROTOCOL_TEST_CHECK(record, DecodeAudioPrompt(compressed, compressedIdentity, decoded.samples, decoded.label,
                                                decoded.code, decoded.message) &&
                                  decoded.samples.size() == kAudioPromptSamples && decoded.label == "compressed.caf" &&
                                  HasSampleAbove(decoded.samples, 0.001f));

  // A link to the already approved wave, offered with that wave's own identity, must still be
  // refused as invalid_audio_prompt.
  PROTOCOL_TEST_CHECK(record, symlink(wave.c_str(), link.c_str()) == 0);
  decoded.Cleared();
  PROTOCOL_TEST_CHECK(
      record, !DecodeAudioPrompt(link, waveIdentity, decoded.samples, decoded.label, decoded.code, decoded.message) &&
                  decoded.code == "invalid_audio_prompt");
}

}  // namespace

// Builds the fixture set for tmp and runs every check in the fixed order of Run.
void RunProtocolTestFileChecks(ProtocolTestRecord& record, const fs::path& tmp) { FileChecks(record, tmp).Run(); }

// Unlink errors are ignored. rmdir succeeds only on an empty directory, so anything else left in
// tmp keeps it in place.
void RemoveProtocolTestFixtures(const fs::path& tmp) {
  for (const char* name : kFixtureFiles) ::unlink((tmp / name).c_str());
  ::rmdir(tmp.c_str());
}
