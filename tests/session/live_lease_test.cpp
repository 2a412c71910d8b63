/*
 * Exercises LiveLease's TryAcquire and Release against a scratch data root: each fixture test
 * starts from an empty Corvane directory, acquires through the Acquire helper, and checks the
 * returned flags, the message and the exact bytes and modes of Runtime/axo7-live.lock. Contention
 * is tested three ways: a second LiveLease in the same process, a forked child holding the lease
 * through ScopedLeaseInChild, and a kernel file lease on the lock file, guarded by
 * ScopedHangRescue so that a blocking open fails the test instead of hanging it. A table of
 * refusal cases sets up one unsafe condition per fresh root and expects a specific message with
 * busy left false.
 */
#include "session/live_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/session/hang_rescue.h"
#include "tests/session/lease_in_child.h"

namespace fs = std::filesystem;
using corvane::axo7::LiveLease;

namespace {

// Uid handed to chown in the ownership cases; those cases assert that chown succeeded, so they
// cannot pass without the foreign owner in place.
constexpr uid_t kOtherUser = 4242;
// Default owner; the record the lease writes is this string, then " pid=" and the holder's pid,
// then a newline.
const std::string kOwner = "corvane-helper-axo7";

// The three outputs of one TryAcquire call, kept together so a test can check them after the call.
struct LeaseAttempt {
  bool acquired = false;
  bool busy = false;
  std::string message;
};

// Presetting busy to true means an implementation that never writes it shows up as a busy refusal;
// owner defaults to kOwner.
LeaseAttempt Acquire(LiveLease& lease, const fs::path& root, const std::string& owner = kOwner) {
  LeaseAttempt attempt;
  attempt.busy = true;  // must be cleared by every attempt
  attempt.acquired = lease.TryAcquire(root, owner, attempt.busy, attempt.message);
  return attempt;
}

// Each test gets a fresh scratch directory with an empty Corvane root; runtime() and leaseFile()
// name the paths the lease is expected to create beneath it.
class LiveLeaseTest : public ::testing::Test {
 protected:
  // create_directory returns false when the path already exists, so this assertion also proves the
  // root starts absent.
  void SetUp() override { ASSERT_TRUE(fs::create_directory(root_)); }
  fs::path runtime() const { return root_ / "Runtime"; }
  fs::path leaseFile() const { return runtime() / "axo7-live.lock"; }

  ScopedTempDir scratch_;
  // Declared after scratch_ so it is initialized from the scratch directory that is already
  // constructed.
  fs::path root_ = scratch_.path() / "Corvane";
};

// A first acquire creates Runtime as 0700 and the lock file as 0600, and the record names this
// process's pid.
TEST_F(LiveLeaseTest, WritesOneRecordLineWithPrivateModes) {
  LiveLease lease;
  LeaseAttempt attempt = Acquire(lease, root_);
  ASSERT_TRUE(attempt.acquired) << attempt.message;
  EXPECT_FALSE(attempt.busy);
  EXPECT_TRUE(lease.held());
  EXPECT_EQ(ReadBytes(leaseFile()), kOwner + " pid=" + std::to_string(getpid()) + "\n");
  struct stat info {};
  ASSERT_EQ(stat(leaseFile().c_str(), &info), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(runtime().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(LiveLeaseTest, RewritesAShorterRecordOverAnOldOne) {
  ASSERT_TRUE(fs::create_directory(runtime()));
  fs::permissions(runtime(), fs::perms::owner_all);
  // A 300-byte leftover record with read-only mode 0400; the test expects it to be accepted and
  // fully replaced, so no tail of x characters may remain after the shorter record.
  WriteBytes(leaseFile(), std::string(300, 'x') + "\n", 0400);
  LiveLease lease;
  ASSERT_TRUE(Acquire(lease, root_, "corvane-helper-vusk").acquired);
  EXPECT_EQ(ReadBytes(leaseFile()), "corvane-helper-vusk pid=" + std::to_string(getpid()) + "\n");
}

// Two LiveLease objects in one process contend like separate holders: the second gets busy and the
// fixed message until the first releases.
TEST_F(LiveLeaseTest, SecondHolderInTheSameProcessIsBusyUntilTheFirstReleases) {
  LiveLease first;
  LiveLease second;
  ASSERT_TRUE(Acquire(first, root_).acquired);
  LeaseAttempt attempt = Acquire(second, root_, "corvane-helper-trenn");
  EXPECT_FALSE(attempt.acquired);
  EXPECT_TRUE(attempt.busy);
  EXPECT_EQ(attempt.message, "another Corvane or AXO7 Audio Unit instance owns AXO7");
  EXPECT_FALSE(second.held());

  first.Release();
  EXPECT_FALSE(first.held());
  attempt = Acquire(second, root_, "corvane-helper-trenn");
  EXPECT_TRUE(attempt.acquired) << attempt.message;
}

// Acquiring on a lease that already holds must give up the old hold and take a new one, which the
// rewritten owner in the record shows.
TEST_F(LiveLeaseTest, AcquiringAgainReleasesTheHeldLeaseFirst) {
  LiveLease lease;
  ASSERT_TRUE(Acquire(lease, root_).acquired);
  ASSERT_TRUE(Acquire(lease, root_, "corvane-helper-vusk").acquired);
  EXPECT_EQ(ReadBytes(leaseFile()), "corvane-helper-vusk pid=" + std::to_string(getpid()) + "\n");
}

TEST_F(LiveLeaseTest, LeaseHeldByAForkedChildIsBusyUntilTheChildExits) {
  // The child takes the lease for its own owner name and keeps it until Release, so the parent
  // sees busy and the child's pid in the record.
  ScopedLeaseInChild child(root_, "corvane-helper-vusk");
  ASSERT_TRUE(child.held());

  LiveLease lease;
  LeaseAttempt attempt = Acquire(lease, root_);
  EXPECT_FALSE(attempt.acquired);
  EXPECT_TRUE(attempt.busy);
  EXPECT_EQ(ReadBytes(leaseFile()), "corvane-helper-vusk pid=" + std::to_string(child.pid()) + "\n");

  // Release closes the pipe the child is blocked reading and reaps it; once the child has exited,
  // the parent acquires and the record names the parent's pid.
  EXPECT_TRUE(child.Release());
  attempt = Acquire(lease, root_);
  EXPECT_TRUE(attempt.acquired) << attempt.message;
  EXPECT_EQ(ReadBytes(leaseFile()), kOwner + " pid=" + std::to_string(getpid()) + "\n");
}

// One unsafe setup: arrange changes a fresh root, message is the expected refusal text, and owner
// and relativeRoot let a case vary the other inputs.
struct RefusalCase {
  const char* name;
  std::function<void(const fs::path& root)> arrange;
  std::string message;
  std::string owner = kOwner;
  bool relativeRoot = false;
};

// A file lease another process holds on the lease file would hold the
// open, and with it the start, until the holder gave it up.
TEST_F(LiveLeaseTest, ALeaseFileThatCannotBeOpenedAtOnceIsRefused) {
  ASSERT_TRUE(fs::create_directory(runtime()));
  // Runtime must be private here, or the attempt would be refused at the directory check and never
  // reach the open.
  chmod(runtime().c_str(), 0700);
  WriteBytes(leaseFile(), "", 0600);
  // This descriptor takes a write lease through F_SETLEASE, after which any other open of the file
  // blocks until that lease is broken or released.
  const int holder = open(leaseFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(fcntl(holder, F_SETSIG, SIGURG), 0);  // the break notice, ignored by default
  ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  LiveLease lease;
  {
    // If the acquire blocks, after the default ten seconds the rescue drops the kernel lease so
    // the open can return, and Finish then reports true, which fails the test instead of hanging
    // it.
    ScopedHangRescue rescue([&] { return fcntl(holder, F_SETLEASE, F_UNLCK) == 0; });
    const LeaseAttempt attempt = Acquire(lease, root_);
    EXPECT_FALSE(rescue.Finish()) << "the lease file's open waited for the lease holder";
    EXPECT_FALSE(attempt.acquired);
    EXPECT_FALSE(attempt.busy);
    EXPECT_EQ(attempt.message, "the AXO7 live lease could not be opened safely");
  }
  // Closing the holder removes the kernel lease, so the same LiveLease object now acquires
  // normally.
  close(holder);
  EXPECT_TRUE(Acquire(lease, root_).acquired);
}

TEST_F(LiveLeaseTest, RefusesUnsafeRootsRuntimeDirectoriesAndLeaseFiles) {
  const std::string invalid = "the AXO7 lease root or owner is invalid";
  const std::string unsafeRoot = "the Corvane data directory is not a safe owned directory";
  const std::string notPrivate = "the Corvane runtime directory is not private";
  const std::string unsafeLease = "the AXO7 live lease has unsafe ownership or permissions";
  const std::string unopenable = "the AXO7 live lease could not be opened safely";
  // Builds a valid private Runtime, so that the later cases fail only at the lease-file step.
  auto makeRuntime = [](const fs::path& root) {
    fs::create_directory(root / "Runtime");
    fs::permissions(root / "Runtime", fs::perms::owner_all);
  };
  // Returns an arrange function that writes an old record with the given mode inside a valid
  // Runtime.
  auto makeLease = [makeRuntime](mode_t mode) {
    return [makeRuntime, mode](const fs::path& root) {
      makeRuntime(root);
      WriteBytes(root / "Runtime" / "axo7-live.lock", "old\n", mode);
    };
  };
  const RefusalCase cases[] = {
      {"owner of 81 bytes", [](const fs::path&) {}, invalid, std::string(81, 'o')},
      {"empty owner", [](const fs::path&) {}, invalid, ""},
      {"relative root", [](const fs::path&) {}, invalid, kOwner, true},
      {"missing data root", [](const fs::path& root) { fs::remove(root); }, unsafeRoot},
      {"data root is a symbolic link",
       [](const fs::path& root) {
         // Moves the real directory aside and puts a directory symlink at the root path, so the
         // root reaches a valid directory only through a link.
         fs::rename(root, root.parent_path() / "elsewhere");
         fs::create_directory_symlink(root.parent_path() / "elsewhere", root);
       },
       unsafeRoot},
      {"data root owned by another user",
       [](const fs::path& root) { ASSERT_EQ(chown(root.c_str(), kOtherUser, kOtherUser), 0); }, unsafeRoot},
      {"data root writable by group", [](const fs::path& root) { chmod(root.c_str(), 0770); }, unsafeRoot},
      {"data root writable by others", [](const fs::path& root) { chmod(root.c_str(), 0757); }, unsafeRoot},
      {"runtime directory readable by others",
       [](const fs::path& root) {
         fs::create_directory(root / "Runtime");
         chmod((root / "Runtime").c_str(), 0755);
       },
       notPrivate},
      {"runtime directory replaced by a link to the data root",
       [](const fs::path& root) { fs::create_directory_symlink(root, root / "Runtime"); }, notPrivate},
      {"runtime directory is a file", [](const fs::path& root) { WriteBytes(root / "Runtime", "x"); }, notPrivate},
      {"runtime directory owned by another user",
       [makeRuntime](const fs::path& root) {
         makeRuntime(root);
         ASSERT_EQ(chown((root / "Runtime").c_str(), kOtherUser, kOtherUser), 0);
       },
       notPrivate},
      {"lease file is a symbolic link",
       [makeRuntime](const fs::path& root) {
         makeRuntime(root);
         WriteBytes(root / "target", "keep\n");
         // The link points outside Runtime; after the loop, target must still read keep, proving
         // nothing was written through the link.
         fs::create_symlink(root / "target", root / "Runtime" / "axo7-live.lock");
       },
       unopenable},
      {"lease file is a directory",
       [makeRuntime](const fs::path& root) {
         makeRuntime(root);
         fs::create_directory(root / "Runtime" / "axo7-live.lock");
       },
       unopenable},
      {"lease file readable by group", makeLease(0640), unsafeLease},
      {"lease file readable by others", makeLease(0604), unsafeLease},
      {"lease file executable by its owner", makeLease(0700), unsafeLease},
      {"lease file owned by another user",
       [makeLease](const fs::path& root) {
         makeLease(0600)(root);
         ASSERT_EQ(chown((root / "Runtime" / "axo7-live.lock").c_str(), kOtherUser, kOtherUser), 0);
       },
       unsafeLease},
      {"lease file with a second hard link",
       [makeRuntime](const fs::path& root) {
         makeRuntime(root);
         WriteBytes(root / "other", "keep\n");
         // The lock name and root/other now share one inode with a link count of 2; the loop later
         // checks that other kept its content and both links.
         fs::create_hard_link(root / "other", root / "Runtime" / "axo7-live.lock");
       },
       unsafeLease},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch root, so one case's arrangement cannot leak into the next.
    ScopedTempDir scratch;
    const fs::path root = scratch.path() / "Corvane";
    fs::create_directory(root);
    // 0755 is the baseline that the unsafe-root cases change; a case that adds group or other
    // write bits is what makes the root unsafe.
    chmod(root.c_str(), 0755);
    c.arrange(root);
    LiveLease lease;
    // The relative case passes the bare name Corvane, which must be refused as invalid together
    // with the bad-owner cases.
    LeaseAttempt attempt = Acquire(lease, c.relativeRoot ? fs::path("Corvane") : root, c.owner);
    EXPECT_FALSE(attempt.acquired);
    EXPECT_FALSE(attempt.busy);
    EXPECT_EQ(attempt.message, c.message);
    EXPECT_FALSE(lease.held());
    // Only the symlink and hard-link cases create these files; each must be left exactly as the
    // case wrote it.
    if (fs::exists(root / "target")) {
      EXPECT_EQ(ReadBytes(root / "target"), "keep\n");
    }
    if (fs::exists(root / "other")) {
      EXPECT_EQ(ReadBytes(root / "other"), "keep\n");
      EXPECT_EQ(fs::hard_link_count(root / "other"), 2u);
    }
  }
}

// Uses the real per-user data root instead of scratch, expects an absolute path ending in Corvane,
// and removes that whole tree once the lease is released.
TEST(LiveLeaseDataRoot, AcquiresBelowTheUsersCorvaneDirectory) {
  fs::path root;
  ASSERT_TRUE(CorvaneDataRoot(root));
  EXPECT_EQ(root.filename(), "Corvane");
  EXPECT_TRUE(root.is_absolute());
  fs::create_directory(root);
  LiveLease lease;
  bool busy = false;
  std::string message;
  EXPECT_TRUE(lease.TryAcquire(root, kOwner, busy, message)) << message;
  EXPECT_TRUE(fs::is_regular_file(root / "Runtime" / "axo7-live.lock"));
  lease.Release();
  fs::remove_all(root);
}

}  // namespace
