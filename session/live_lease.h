// The per-user live lease: an exclusive flock on
// <data root>/Runtime/axo7-live.lock, held by an open descriptor for as long
// as a live instrument runs. Other helpers and the AXO7 Audio Unit plug-in
// take the same lock, so only one live instrument runs per user.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::axo7 {

class LiveLease {
 public:
  LiveLease() = default;
  ~LiveLease();
  LiveLease(const LiveLease&) = delete;
  LiveLease& operator=(const LiveLease&) = delete;

  // Takes the lease below the data root and writes "<owner> pid=<pid>\n".
  // False: message says why; busy is true only when another holder owns it.
  // A lease already held by this object is released first.
  bool TryAcquire(const std::filesystem::path& root, const std::string& owner, bool& busy, std::string& message);

  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace corvane::axo7

// The per-user data root: the home directory of the user (from the password
// database, not $HOME) followed by "Corvane". False when there is no home.
bool CorvaneDataRoot(std::filesystem::path& root);
