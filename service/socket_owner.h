// The helper's listening socket: created private, removed when its owner goes.
#pragma once

#include <filesystem>

struct SocketOwner {
  int fd = -1;
  std::filesystem::path path;  // empty until the bind succeeded

  SocketOwner() = default;
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  // Closes the descriptor when open and removes the path when recorded.
  ~SocketOwner();
};

// Binds a Unix stream socket at the path with mode 0600 (umask 077 during
// the bind only), checks that the path is then a socket of ours with
// exactly that mode, listens with a backlog of 4 and makes the descriptor
// non-blocking. What was created so far stays in the owner on failure.
bool CreateListeningSocket(const std::filesystem::path& path, SocketOwner& owner);
