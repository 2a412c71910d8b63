/*
 * Tests the instrument-specific parts of LiveSession against a private JACK server: Vortan prompt
 * and blend revisions, AXO7 bank save, load and factory reset, and MIDI notes from the virtual
 * input and from a selected source. Before every test the fixture rebuilds the Library tree under
 * the data root, makes every directory from the bank directory up to the root mode 0700, and
 * starts the server at 48 kHz. StartRoster starts a Vortan or AXO7 session with a two-entry text
 * roster at prompt revision 3 and blend revision 5. ScopedMount, ReleaseFifoReader and the
 * hang-rescue and first-open helpers set up a read-only directory, a full disk, a symbolic link or
 * a FIFO, so each test can check that a refused save or load leaves the files and the session as
 * the test expects.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/midi.h"
#include "session/audio_prompt_identity.h"
#include "session/live_session.h"
#include "tests/engine/runner_test_models.h"
#include "tests/engine/test_snapshot.h"
#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/platform/midi/jack_midi_sender.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/private_jack_server.h"
#include "tests/session/fanotify_hold.h"
#include "tests/session/hang_rescue.h"
#include "tests/session/identity_of.h"
#include "tests/session/live_session_test_access.h"
#include "tests/session/snapshot_copy.h"

namespace {

namespace fs = std::filesystem;
using corvane::json::Object;
using corvane::testing::Eventually;
using corvane::testing::JackMidiSender;
using corvane::testing::ScopedJackServer;

const std::string kSessionId = "session-2";
// Also the last directory of banks_, so the bank files in these tests sit in a directory named
// after this model.
const std::string kModelId = "ilvaro-realtime-2-small";
using corvane::snapshot::SnapshotLayout;

// Ids follow position, so they are unique within one roster. For example, {"a", "b"} gives p0 "a"
// and p1 "b". An empty list gives an empty roster.
std::vector<VortanPrompt> TextRoster(const std::vector<std::string>& texts) {
  std::vector<VortanPrompt> roster;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    VortanPrompt entry;
    entry.id = "p" + std::to_string(i);
    entry.text = texts[i];
    roster.push_back(entry);
  }
  return roster;
}

// A mount inside the test's private mount namespace, undone when it goes.
class ScopedMount {
 public:
  explicit ScopedMount(fs::path target) : target_(std::move(target)) {}
  // A lazy detach lets the unmount go ahead even while something still has a file open under the
  // target. It runs only if the first mount succeeded.
  ~ScopedMount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // The directory, bound onto itself and made read-only.
  bool ReadOnly() {
    // A bind mount cannot be made read-only in the same call, so a second remount sets MS_RDONLY
    // on this bind alone. mounted_ is set after the bind, so the destructor undoes it even if the
    // remount fails.
    mounted_ = mount(target_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return mounted_ && mount(nullptr, target_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  // A small private tmpfs in place of the directory, filled up to the last byte.
  bool Full() {
    // Mode 0700 keeps the permissions SetUp gave the directory, so a save here fails for lack of
    // space and not because of the directory's mode.
    mounted_ = mount("tmpfs", target_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted_) return false;
    const int fd = open((target_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::vector<char> block(4096, 'x');
    // Writes 4 KiB blocks until one writes nothing or fails. With 64 KiB of space that is at most
    // 16 blocks.
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // Reports full only when the last write failed with ENOSPC. A failed open or any other errno
    // gives false, and the caller then prints strerror.
    const bool full = fd >= 0 && errno == ENOSPC;
    if (fd >= 0) close(fd);
    return full;
  }

 private:
  fs::path target_;
  bool mounted_ = false;
};

// A writer's open succeeds only while a reader has the FIFO open, and it
// releases a reader that waits for one.
bool ReleaseFifoReader(const fs::path& fifo) {
  // With O_NONBLOCK, a write-only open of a FIFO that has no reader fails at once instead of
  // blocking. So true means a reader was waiting, and the reader's blocked open has now returned.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

class LiveInstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CorvaneDataRoot(root_));
    // The AXO7 bank directory for kModelId, which the session checks on every save and load.
    banks_ = root_ / "Library" / "instruments" / "axo7" / "banks" / kModelId;
    // Every test starts from a plain tree, whatever the one before left.
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Real");
    fs::create_directories(banks_);
    // Walks from banks_ up to and including root_. The six directories are the model directory,
    // banks, axo7, instruments, Library and root_.
    for (fs::path dir = banks_; dir != root_.parent_path(); dir = dir.parent_path()) {
      chmod(dir.c_str(), 0700);
    }
    std::string error;
    ASSERT_TRUE(server_.Start(48000, &error)) << error;
  }

  // Both instruments get the same roster, revisions and equal weights of 0.5. AXO7 additionally
  // starts in list mode.
  bool StartRoster(LiveSession& session, InstrumentId instrument, std::string& code, std::string& message,
                   const SnapshotLayout& snapshot = ilvarort::core::testing::TestSnapshot(),
                   const Controls& controls = Controls{}, bool playing = true) {
    auto roster = TextRoster({"warm piano", "bright bells"});
    if (instrument == InstrumentId::Vortan) {
      return session.StartVortan(kSessionId, kModelId, snapshot.small_model, snapshot.resources, 3, 5, roster,
                                 {0.5f, 0.5f}, controls, playing, code, message);
    }
    return session.StartAxo7(kSessionId, kModelId, snapshot.small_model, snapshot.resources, 3, 5, roster, {0.5f, 0.5f},
                             controls, false, Axo7Mode::List, playing, code, message);
  }

  fs::path root_;
  fs::path banks_;
  ScopedJackServer server_;
};

TEST_F(LiveInstrumentTest, VortanRosterRevisionsAndBlendWeightsFollowTheirRules) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartRoster(session, InstrumentId::Vortan, code, message)) << message;
  EXPECT_EQ(LiveSessionTestAccess::appliedPromptRevision(session), 3u);
  EXPECT_EQ(session.controls().cfgVesmer, 5.0);
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->blend_weights[1].load(), 0.5f);

  const Object status = session.Status();
  const Object& report = *status.at("session").AsObject();
  EXPECT_EQ(*report.at("instrumentId").AsString(), "vortan");
  EXPECT_EQ(report.count("mode"), 0u);
  EXPECT_EQ(report.count("mixMode"), 0u);
  EXPECT_EQ(report.at("prompts").AsArray()->size(), 2u);

  struct Case {
    std::uint64_t prompt, blend;
    const char* code;
  };
  // Each call repeats one current revision while raising the other, and is refused as stale. A set
  // must raise both the prompt revision (above 3) and the blend revision (above 5).
  for (const Case& c : {Case{3, 6, "stale_prompt_revision"}, Case{4, 5, "stale_blend_revision"}}) {
    EXPECT_FALSE(session.SetVortanPrompts(kSessionId, c.prompt, c.blend, TextRoster({"a"}), {1.0f}, code, message));
    EXPECT_EQ(code, c.code);
  }
  // Neither refused set touched the roster.
  EXPECT_EQ(session.roster().size(), 2u);
  // Prompt revision 4 is not applied yet, so weights that name it are refused. The same weights
  // against the applied revision 3 are accepted.
  EXPECT_FALSE(session.SetVortanBlendWeights(kSessionId, 4, 6, {1.0f, 0.0f}, code, message));
  EXPECT_EQ(code, "prompt_revision_mismatch");
  ASSERT_TRUE(session.SetVortanBlendWeights(kSessionId, 3, 6, {1.0f, 0.0f}, code, message));
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->blend_weights[0].load(), 1.0f);
  EXPECT_FALSE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code, message));
  EXPECT_EQ(message, "solo mode requires a Skiv or AXO7 session");
  EXPECT_FALSE(session.SaveBank(kSessionId, 0, banks_ / "x", code, message));
  EXPECT_EQ(message, "this operation requires an AXO7 session");

  // The new roster starts as Processing and only reaches Ready once Tick has applied revision 4.
  ASSERT_TRUE(session.SetVortanPrompts(kSessionId, 4, 7, TextRoster({"soft strings"}), {1.0f}, code, message));
  EXPECT_EQ(session.roster()[0].status, PromptStatus::Processing);
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::appliedPromptRevision(session) == 4;
  }));
  EXPECT_EQ(session.roster()[0].status, PromptStatus::Ready);
}

TEST_F(LiveInstrumentTest, Axo7BanksSaveLoadAndFactoryReset) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartRoster(session, InstrumentId::Axo7, code, message)) << message;
  const Object status = session.Status();
  const Object& report = *status.at("session").AsObject();
  EXPECT_EQ(*report.at("mixMode").AsString(), "list");
  EXPECT_EQ(report.at("midiGateEnabled"), corvane::json::Value(false));

  // A staging name has the form .bank-<n>.<uuid>.partial.safetensors, and n is the slot plus one.
  // Slot 0 matches bank-1, and slot 1 is refused for it below.
  const fs::path staging = banks_ / ".bank-1.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors";
  const fs::path cwd = fs::current_path();
  ASSERT_TRUE(session.SaveBank(kSessionId, 0, staging, code, message)) << code << ": " << message;
  // The save must not change the working directory.
  EXPECT_EQ(fs::current_path(), cwd);
  struct stat info {};
  ASSERT_EQ(lstat(staging.c_str(), &info), 0);
  // The file must be owner-only, have a single hard link and not be empty.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_GT(info.st_size, 0);

  // A refused save leaves the file that is there as it was.
  const std::string saved = ReadBytes(staging);
  EXPECT_FALSE(session.SaveBank(kSessionId, 0, staging, code, message));
  EXPECT_EQ(code, "invalid_bank_path");
  EXPECT_EQ(message, "the bank partial path must not already exist");
  struct stat after {};
  ASSERT_EQ(lstat(staging.c_str(), &after), 0);
  // The same inode and modification time show that the refused save neither replaced the file nor
  // wrote to it.
  EXPECT_EQ(after.st_ino, info.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, info.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, info.st_mtim.tv_sec);
  EXPECT_EQ(ReadBytes(staging), saved);
  EXPECT_FALSE(session.SaveBank(kSessionId, 1, staging, code, message));
  EXPECT_EQ(message, "the bank path does not match the requested AXO7 bank slot");

  const fs::path bank = banks_ / "bank-1.safetensors";
  ASSERT_EQ(std::rename(staging.c_str(), bank.c_str()), 0);
  ASSERT_EQ(stat(bank.c_str(), &info), 0);
  AudioPromptIdentity identity;
  // The identity is taken from stat. One nanosecond more on its mtime makes it stale, and the load
  // is refused.
  ASSERT_TRUE(AudioPromptIdentityFromStat(info, identity));
  AudioPromptIdentity stale = identity;
  stale.mtimeNs += 1;
  EXPECT_FALSE(session.LoadBank(kSessionId, 0, bank, stale, code, message));
  EXPECT_EQ(message, "the bank no longer matches the verified state file");
  // A correct identity is still refused for the wrong slot, because bank-1 belongs to slot 0.
  EXPECT_FALSE(session.LoadBank(kSessionId, 1, bank, identity, code, message));
  EXPECT_EQ(code, "invalid_bank_path");
  ASSERT_TRUE(session.LoadBank(kSessionId, 0, bank, identity, code, message)) << message;
  ASSERT_TRUE(session.FactoryReset(kSessionId, code, message)) << message;
  EXPECT_TRUE(LiveSessionTestAccess::running(session));

  // A look-alike tree behind a symbolic link is never walked into.
  const fs::path library = root_ / "Library";
  // Library becomes a symbolic link to an identical tree. The save must refuse it and write
  // nothing into the tree behind the link.
  fs::rename(library, root_ / "Real");
  fs::create_directory_symlink(root_ / "Real", library);
  EXPECT_FALSE(session.SaveBank(kSessionId, 0, staging, code, message));
  EXPECT_EQ(message, "the AXO7 bank directory is not safely owned");
  EXPECT_FALSE(fs::exists(root_ / "Real" / "instruments" / "axo7" / "banks" / kModelId / staging.filename()));
  EXPECT_TRUE(LiveSessionTestAccess::running(session));
}

TEST_F(LiveInstrumentTest, NotesFromTheVirtualInputAndTheSelectedSourceAreHeldAndReleased) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  ASSERT_TRUE(session.StartSkiv(kSessionId, kModelId, snapshot.small_model, snapshot.resources, "piano", Controls{},
                                false, false, code, message))
      << message;
  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("keys"));
  const int out = sender.AddPort("out");
  ASSERT_GE(out, 0);
  ASSERT_EQ(jack_connect(sender.jack(), sender.FullName(out).c_str(), "Corvane Skiv:Corvane Skiv Input"), 0);
  // A single send can land before the new connection carries events. So each event is resent up to
  // 200 times, two cycles apart, until the condition holds, and the last check is returned.
  auto sendUntil = [&](std::vector<std::uint8_t> bytes, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 200 && !done(); ++attempt) {
      sender.SendAll(out, {bytes});
      sender.WaitForCycles(2);
    }
    return done();
  };
  // Note-on, channel 4, note 60, velocity 100.
  ASSERT_TRUE(sendUntil({0x93, 60, 100}, [&] { return LiveSessionTestAccess::activeNotes(session)[60].load(); }));
  EXPECT_TRUE(LiveSessionTestAccess::playing(session).load());  // auto-play
  // The sender's new connection is reported soon after its first note;
  // the rescans it brings must leave that note held.
  for (int tick = 0; tick < 100 && LiveSessionTestAccess::activeNotes(session)[60].load(); ++tick) {
    session.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(LiveSessionTestAccess::activeNotes(session)[60].load()) << "a new sender's first note was cut";
  // In MIDI, a note-on with velocity 0 acts as a note-off.
  ASSERT_TRUE(sendUntil({0x93, 60, 0}, [&] { return !LiveSessionTestAccess::activeNotes(session)[60].load(); }));

  // The same port selected as a source: controller 123 releases only its notes.
  jack_disconnect(sender.jack(), sender.FullName(out).c_str(), "Corvane Skiv:Corvane Skiv Input");
  // The server applies a new graph a few cycles later under load; until
  // then a note sent to the source would also reach the virtual input and
  // stay held there, out of reach of the source's controller 123.
  ASSERT_TRUE(Eventually([&] { return jack_port_connected(sender.port(out)) == 0; }));
  ASSERT_TRUE(sender.WaitForCycles(2));
  // The source id is derived from the port's full name, so a port that comes back under the same
  // name gets the same id.
  const std::string id = std::to_string(corvane::midi::MidiUniqueIdForPortName(sender.FullName(out)));
  // Ticks between attempts, because the session may not have seen the port yet.
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return session.SetMidiSource(kSessionId, id, code, message);
  })) << message;
  // A note set through the app rather than through MIDI, which the source's controller 123 must
  // leave held.
  NoteSet app;
  app.set(40);
  ASSERT_TRUE(session.SetNotes(kSessionId, 0, app, code, message));
  ASSERT_TRUE(sendUntil({0x90, 62, 90}, [&] { return LiveSessionTestAccess::activeNotes(session)[62].load(); }));
  // Control change on channel 6, controller 123 (All Notes Off). It releases note 62 from the
  // source but not note 40.
  ASSERT_TRUE(sendUntil({0xB5, 123, 0}, [&] { return !LiveSessionTestAccess::activeNotes(session)[62].load(); }));
  EXPECT_TRUE(LiveSessionTestAccess::activeNotes(session)[40].load());
  // Holds note 62 again, so the removal of the port below has a note to release.
  ASSERT_TRUE(sendUntil({0x90, 62, 90}, [&] { return LiveSessionTestAccess::activeNotes(session)[62].load(); }));

  // The source goes away: its notes are released and it stays requested.
  sender.RemovePort(out);
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return !LiveSessionTestAccess::activeNotes(session)[62].load();
  }));
  EXPECT_EQ(LiveSessionTestAccess::midiSelection(session).requestedSourceId, id);
  EXPECT_TRUE(LiveSessionTestAccess::midiSelection(session).activeSourceId.empty());
  EXPECT_TRUE(session.Status().at("session").AsObject()->at("selectedMidiSourceId").IsNull());
  // While the requested source is absent, selecting any id is refused.
  EXPECT_FALSE(session.SetMidiSource(kSessionId, std::string("12345"), code, message));
  EXPECT_EQ(message, "the selected MIDI source is not connected");

  // It comes back under the same name and reconnects.
  ASSERT_GE(sender.AddPort("out"), 0);
  EXPECT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::midiSelection(session).activeSourceId == id;
  }));
}

TEST_F(LiveInstrumentTest, ASaveThatCannotCreateOrWriteItsStagingFileFailsAndTheSessionGoesOn) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartRoster(session, InstrumentId::Axo7, code, message)) << code << ": " << message;
  const fs::path staging = banks_ / ".bank-2.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors";
  struct Case {
    const char* name;
    // The mount method each case calls on a fresh ScopedMount.
    bool (ScopedMount::*arrange)();
  };
  for (const Case& c : {Case{"read-only directory", &ScopedMount::ReadOnly}, Case{"full disk", &ScopedMount::Full}}) {
    SCOPED_TRACE(c.name);
    // The mount is undone at the end of each pass, so the next case and the final save see the
    // real directory.
    ScopedMount mounted(banks_);
    ASSERT_TRUE((mounted.*c.arrange)()) << std::strerror(errno);
    EXPECT_FALSE(session.SaveBank(kSessionId, 1, staging, code, message));
    EXPECT_EQ(code, "bank_save_failed");
    EXPECT_EQ(message, "AXO7 could not save the requested state bank");
    // A failed save leaves no staging file behind.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(session.RequireHealthySession(kSessionId, code, message)) << message;
  }
  // With the mounts gone, the same slot and path save normally.
  ASSERT_TRUE(session.SaveBank(kSessionId, 1, staging, code, message)) << message;
}

// A FIFO with no writer, under a bank's final name or swapped in for the
// staging file while the state is written, is refused at once: opening it
// would hold the main thread, and with it every request, until a writer came.
TEST_F(LiveInstrumentTest, NoFifoUnderABankNameBlocksTheHelper) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartRoster(session, InstrumentId::Axo7, code, message)) << code << ": " << message;

  const fs::path bank = banks_ / "bank-1.safetensors";
  ASSERT_EQ(mkfifo(bank.c_str(), 0600), 0);
  {
    // If the load blocks opening the FIFO, the rescue opens it for writing to set the load free. A
    // true Finish is taken here as the load having waited.
    ScopedHangRescue rescue([&] { return ReleaseFifoReader(bank); });
    EXPECT_FALSE(session.LoadBank(kSessionId, 0, bank, AudioPromptIdentity{}, code, message));
    EXPECT_FALSE(rescue.Finish()) << "load_bank waited for a writer of the FIFO";
  }
  EXPECT_EQ(code, "invalid_bank_path");
  // The FIFO is refused before anything is read from it, and unlike the failed save below, the
  // session stays healthy.
  EXPECT_EQ(message, "the bank no longer matches the verified state file");
  ASSERT_TRUE(session.RequireHealthySession(kSessionId, code, message)) << message;

  const fs::path staging = banks_ / ".bank-3.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors";
  {
    // On the first open of the staging name, the file the session created is moved aside and a
    // FIFO takes its name.
    ScopedActOnFirstOpen swap(banks_, staging.filename(), [&] {
      fs::rename(staging, banks_ / "moved-aside");
      mkfifo(staging.c_str(), 0600);
    });
    ASSERT_TRUE(swap.armed()) << std::strerror(errno);
    ScopedHangRescue rescue([&] { return ReleaseFifoReader(staging); });
    EXPECT_FALSE(session.SaveBank(kSessionId, 2, staging, code, message));
    EXPECT_FALSE(rescue.Finish()) << "save_bank waited for a writer of the FIFO";
    EXPECT_TRUE(swap.acted());
  }
  // A staging file swapped during the write stops the whole session and frees the lease.
  EXPECT_EQ(code, "session_stopped");
  EXPECT_EQ(message, "AXO7 stopped after producing an unsafe or incomplete state bank");
  // symlink_status checks the name itself, so a FIFO or any other leftover under the staging name
  // would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_FALSE(LiveSessionTestAccess::running(session));
  EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
}

// A bank or prefill operation that leaves generation stopped ends the whole
// session and says why; the lease is free again at once.
TEST_F(LiveInstrumentTest, AnOperationThatLeavesGenerationStoppedEndsTheSession) {
  using Operation = std::function<bool(LiveSession&, std::string&, std::string&)>;
  struct Case {
    const char* name;
    std::function<void(const SnapshotLayout&)> damage;
    int bufferFrames;
    Operation operation;
    const char* message;
  };
  const Case cases[] = {
      {"a bank that changes while it is read", nullptr, 4096,
       [&](LiveSession& session, std::string& code, std::string& message) {
         const fs::path staging = banks_ / ".bank-2.00112233-4455-6677-8899-aabbccddeeff.partial.safetensors";
         const fs::path bank = banks_ / "bank-2.safetensors";
         // A setup step that fails returns true, so the EXPECT_FALSE on the operation reports it
         // instead of passing.
         if (!session.SaveBank(kSessionId, 1, staging, code, message)) return true;
         fs::rename(staging, bank);
         // The bank changes on its first read. The identity handed to LoadBank is taken before
         // that change.
         ScopedChangeOnFirstRead change(bank);
         EXPECT_TRUE(change.armed());
         return session.LoadBank(kSessionId, 1, bank, IdentityOf(bank), code, message);
       },
       "AXO7 stopped because the bank changed while it was being loaded"},
      // Started at the smallest ring the model primes once; the factory
      // reset then primes three frames at the largest, and the third fails.
      {"a model that fails on its third frame",
       [](const SnapshotLayout& copy) {
         ilvarort::core::testing::WriteCountingModel(copy.small_model, 3, /*successful_calls=*/2);
       },
       2048,
       [](LiveSession& session, std::string& code, std::string& message) {
         // 8192 is the largest ring; a request of 100000 comes out as 8192.
         Controls larger = session.controls();
         larger.bufferFrames = 8192;
         if (!session.Update(kSessionId, std::nullopt, larger, std::nullopt, std::nullopt, code, message)) {
           return true;
         }
         return session.FactoryReset(kSessionId, code, message);
       },
       "AXO7 did not resume after restoring factory state"},
      {"a prefill encoder that is another model",
       [](const SnapshotLayout& copy) {
         // The prefill encoder file is overwritten with the generation model.
         fs::copy_file(copy.small_model, copy.ondrel_encoder, fs::copy_options::overwrite_existing);
       },
       4096,
       [](LiveSession& session, std::string& code, std::string& message) {
         ScopedTempDir scratch;
         const fs::path music = scratch.path() / "music.wav";
         // 97920 stereo frames at 48 kHz are 2.04 s of a 220 Hz sine at half amplitude.
         WritePcm16Wav(music, 48000, 2, SineSamples(48000, 2, 97920, 220.0, 0.5));
         return session.Prefill(kSessionId, music, IdentityOf(music), code, message);
       },
       "AXO7 stopped while prefilling the selected audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the snapshot, so the shared snapshot and the other cases
    // stay intact.
    SnapshotCopy copy;
    if (c.damage) c.damage(copy.layout);
    Controls controls;
    controls.bufferFrames = c.bufferFrames;
    LiveSession session;
    std::string code, message;
    ASSERT_TRUE(StartRoster(session, InstrumentId::Axo7, code, message, copy.layout, controls,
                            /*playing=*/false))
        << code << ": " << message;
    EXPECT_FALSE(c.operation(session, code, message));
    EXPECT_EQ(code, "session_stopped");
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(LiveSessionTestAccess::running(session));
    // Besides stopping, the failed operation must drop the runner as well as the lease.
    EXPECT_FALSE(LiveSessionTestAccess::runner(session));
    EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
  }
}

}  // namespace
