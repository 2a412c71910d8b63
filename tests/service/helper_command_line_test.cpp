// The helper's command-line modes and the bootstrap checks of serve mode,
// run as the real program with this test as its parent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "tests/service/helper_process.h"
#include "tests/service/helper_runtime.h"

namespace fs = std::filesystem;
namespace json = corvane::json;

namespace {

// The list covers no arguments, an extra argument after serve or after self-test --json, self-test
// without --json or with --JSON, serve spelled with a capital letter and an unknown mode, so the
// helper's command-line matching is exact and case-sensitive, and each one must end with exit code
// 64.
TEST(HelperCommandLine, AnyOtherCommandLineExitsWith64AndWritesNothing) {
  const std::vector<std::vector<std::string>> commandLines = {
      {},        {"serve", "extra"},           {"self-test"}, {"self-test", "--JSON"}, {"self-test", "--json", "extra"},
      {"Serve"}, {"protocol-tests", "--json"},
  };
  for (const auto& arguments : commandLines) {
    HelperProcess helper(arguments);
    // Closing standard input first means a helper that did start reading would see end of input at
    // once instead of blocking until the 20-second wait runs out.
    helper.CloseInput();
    EXPECT_EQ(helper.Wait(), 64) << testing::PrintToString(arguments);
    // Output collects standard output and standard error together, so an empty string means the
    // refusal printed no usage or error text on either stream.
    EXPECT_EQ(helper.Output(), "") << testing::PrintToString(arguments);
  }
}

TEST(HelperCommandLine, SelfTestPrintsOneLineOfCapabilitiesInSortedKeyOrder) {
  HelperProcess helper({"self-test", "--json"});
  ASSERT_EQ(helper.Wait(), 0);
  // The line is compared byte for byte: top-level and nested keys come in sorted order, the
  // capabilities array keeps its own unsorted order, and exactly one newline ends it.
  EXPECT_EQ(helper.Output(),
            "{\"appVersion\":\"0.3.1\",\"architecture\":\"x86_64\",\"audioFormat\":{\"channels\":2,"
            "\"sampleRate\":48000},\"capabilities\":[\"live-audio\",\"single-session\",\"hard-stop\","
            "\"offline-models\",\"transport\",\"skiv-controls\",\"note-snapshots\",\"core-midi\","
            "\"audio-prompts\",\"active-notes\",\"stereo-meters\",\"multi-prompt-blend\",\"axo7-session\","
            "\"multi-audio-prompts\",\"state-banks\",\"factory-reset\",\"midi-gate\",\"bounded-prefill\","
            "\"cross-process-lease\"],\"deploymentTarget\":\"15.0\",\"helperVersion\":\"0.3.1\",\"ok\":true,"
            "\"protocolVersion\":4}\n");
}

// Standard output is pointed at /dev/full, where every write fails with ENOSPC, so the helper
// cannot emit its line and must report that with exit code 1; fork and execl are used directly
// because HelperProcess always connects standard output to its own pipe.
TEST(HelperCommandLine, SelfTestThatCannotWriteItsLineExitsWith1) {
  const pid_t child = fork();
  if (child == 0) {
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, STDOUT_FILENO);
    execl(CORVANE_HELPER_PATH, CORVANE_HELPER_PATH, "self-test", "--json", nullptr);
    // Reached only if execl fails; 127 then shows up as a wrong exit code rather than a hang.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

using BootstrapCase = HelperRuntime;

// Each case copies the valid bootstrap, changes one thing, and expects exit 2, no printed text and
// no file in the runtime, shared or elsewhere directories, so every check must run before anything
// is created.
TEST_F(BootstrapCase, EveryRefusedBootstrapExitsWith2AndCreatesNothing) {
  const fs::path elsewhere = MakeDirectory(temp_, "elsewhere");
  // elsewhere is private like the runtime directory, so the "two directories" case is refused only
  // for splitting the socket and pid file across directories.
  fs::permissions(elsewhere, fs::perms::owner_all);
  const fs::path shared = MakeDirectory(temp_, "shared");
  // Read and execute for group and others (0755) is the only fault of this directory in the
  // "shared directory 0755" case.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path regularFile = MakeFile(temp_, "models-file");
  const std::string socketIn = (runtime_ / "helper.sock").string();

  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
  };
  const std::vector<Case> cases = {
      {"ninth key", [](json::Object& b) { b["extra"] = json::Value(1); }},
      {"missing key", [](json::Object& b) { b.erase("modelsRoot"); }},
      {"short token", [](json::Object& b) { b["authToken"] = json::Value(std::string(31, 'k')); }},
      {"empty instance id", [](json::Object& b) { b["instanceId"] = json::Value(""); }},
      {"app version one character longer", [](json::Object& b) { b["appVersion"] = json::Value("0.3.10"); }},
      {"protocol version 5", [](json::Object& b) { b["protocolVersion"] = json::Value(5); }},
      {"protocol version as text", [](json::Object& b) { b["protocolVersion"] = json::Value("4"); }},
      {"not the direct parent", [](json::Object& b) { b["parentPid"] = json::Value(1); }},
      {"104-byte socket path",
       [&](json::Object& b) {
         // The path is padded with 's' to exactly 104 bytes: if runtime_/s is 60 bytes long, 44
         // more are appended.
         std::string path = (runtime_ / "s").string();
         path.append(104 - path.size(), 's');
         b["socketPath"] = json::Value(path);
       }},
      {"relative socket path", [](json::Object& b) { b["socketPath"] = json::Value("helper.sock"); }},
      {"equal paths", [&](json::Object& b) { b["pidPath"] = json::Value(socketIn); }},
      {"equal paths spelled differently",
       [&](json::Object& b) { b["pidPath"] = json::Value((runtime_.string() + "//helper.sock")); }},
      {"two directories", [&](json::Object& b) { b["pidPath"] = json::Value((elsewhere / "helper.pid").string()); }},
      {"shared directory 0755",
       [&](json::Object& b) {
         b["socketPath"] = json::Value((shared / "helper.sock").string());
         b["pidPath"] = json::Value((shared / "helper.pid").string());
       }},
      {"models root a regular file", [&](json::Object& b) { b["modelsRoot"] = json::Value(regularFile.string()); }},
      {"models root missing", [&](json::Object& b) { b["modelsRoot"] = json::Value((models_ / "none").string()); }},
  };
  for (const Case& testCase : cases) {
    // A fresh copy for every case, so one case's change never carries into the next.
    json::Object bootstrap = ValidBootstrap();
    testCase.change(bootstrap);
    HelperProcess helper({"serve"});
    helper.Write(*json::Encode(json::Value(bootstrap)));
    EXPECT_EQ(helper.Wait(), 2) << testCase.name;
    EXPECT_EQ(helper.Output(), "") << testCase.name;
    // The runtime directory is where the valid bootstrap would have put the socket and pid file,
    // so it must stay empty after a refusal.
    EXPECT_TRUE(RuntimeEntries().empty()) << testCase.name;
    EXPECT_TRUE(fs::is_empty(shared) && fs::is_empty(elsewhere)) << testCase.name;
  }
}

// A pid file already at the configured path must make serve refuse with exit 2 and leave that file
// as it was: still the only runtime entry and still 1 byte long.
TEST_F(BootstrapCase, AnExistingPidFileIsRefusedAndKept) {
  const fs::path pidPath = MakeFile(temp_, "runtime/helper.pid");
  HelperProcess helper({"serve"});
  helper.Write(*json::Encode(json::Value(ValidBootstrap())));
  EXPECT_EQ(helper.Wait(), 2);
  EXPECT_EQ(RuntimeEntries(), std::vector<std::string>{"helper.pid"});
  EXPECT_EQ(fs::file_size(pidPath), 1u);
}

TEST_F(BootstrapCase, InputThatIsNotOneBootstrapLineExitsWith2) {
  // The inputs are end of input at once, a blank line, a JSON array, an unfinished object with no
  // newline, and a line of 65537 spaces plus a newline.
  const std::vector<std::string> inputs = {"", "\n", "[]\n", "{\"authToken\":", std::string(65537, ' ') + "\n"};
  for (const std::string& input : inputs) {
    HelperProcess helper({"serve"});
    helper.Write(input);
    helper.CloseInput();
    // Only the first 20 characters label a failure, so the 65537-byte input does not flood the
    // log.
    EXPECT_EQ(helper.Wait(), 2) << input.substr(0, 20);
    EXPECT_EQ(helper.Output(), "");
    EXPECT_TRUE(RuntimeEntries().empty());
  }
}

TEST_F(BootstrapCase, SigtermWhileWaitingForTheBootstrapExitsWith2) {
  HelperProcess helper({"serve"});
  // Without this wait the SIGTERM could arrive before the handler is installed and kill the helper
  // by default, giving 128 + 15 = 143 instead of 2.
  ASSERT_TRUE(helper.WaitForSignalHandler());
  kill(helper.pid(), SIGTERM);
  EXPECT_EQ(helper.Wait(), 2);
  EXPECT_TRUE(RuntimeEntries().empty());
}

}  // namespace
