/*
 * Client side of the one-request-per-connection exchange with the helper. CompleteRequest fills in
 * a JSON line's authToken and requestId. ConnectToHelper opens a Unix stream socket to the
 * helper's path, and SendRequest writes the line, then collects bytes until the helper closes the
 * connection. ScopedSocket holds each descriptor so every early return closes it; ConnectToHelper
 * releases its descriptor to the caller, which wraps it again.
 */
#include "tools/parent_emulator/request_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/json/json.h"

namespace json = corvane::json;

namespace {

// A "start" may wait for its prompts and the model for over a minute.
constexpr int kResponseTimeoutMs = 180 * 1000;

// Owns one descriptor and closes it on destruction unless release has handed it off. Copying is
// deleted so the same descriptor is never closed twice. A negative value is held but never closed.
class ScopedSocket {
 public:
  explicit ScopedSocket(int fd) : fd_(fd) {}
  ~ScopedSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

// Keys already present keep the caller's values. Unparsable or non-object text goes out unchanged
// with a newline added, as does the text if encoding fails. The third request gets requestId
// "emulator-3".
std::string CompleteRequest(const std::string& text, const std::string& authToken, int number) {
  std::optional<json::Value> value = json::Parse(text);
  if (!value || !value->IsObject()) return text + "\n";
  json::Object& request = *value->AsObject();
  if (json::Find(request, "authToken") == nullptr) request.emplace("authToken", json::Value(authToken));
  if (json::Find(request, "requestId") == nullptr) {
    request.emplace("requestId", json::Value("emulator-" + std::to_string(number)));
  }
  return json::Encode(*value).value_or(text + "\n");
}

int ConnectToHelper(const std::filesystem::path& socketPath, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socketPath.native();
  // sun_path must hold the path plus its terminating NUL, so a path exactly as long as the buffer
  // is rejected too.
  if (path.size() >= sizeof(address.sun_path)) {
    error = "the socket path is too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // If socket fails the wrapper holds -1, connect is skipped by the short-circuit, and errno still
  // gives the socket error.
  ScopedSocket connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0 ||
      connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = std::string("cannot connect to the helper: ") + std::strerror(errno);
    return -1;
  }
  return connection.release();
}

std::optional<std::string> SendRequest(const std::filesystem::path& socketPath, const std::string& line,
                                       std::string& error) {
  ScopedSocket connection(ConnectToHelper(socketPath, error));
  if (connection.get() < 0) return std::nullopt;
  std::size_t written = 0;
  // A failed write stops sending but still goes on to read, since the helper may already have
  // answered or closed.
  while (written < line.size()) {
    const ssize_t count = write(connection.get(), line.data() + written, line.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // the helper may have closed the connection unread
    written += static_cast<std::size_t>(count);
  }

  std::string response;
  for (;;) {
    pollfd readable{connection.get(), POLLIN, 0};
    // The timeout applies to each wait, not to the whole response, so a helper that keeps sending
    // can take longer than 180 seconds in total.
    const int ready = poll(&readable, 1, kResponseTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = "no response in time";
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t count = read(connection.get(), buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    // Whatever was read before end of file is the response. An empty string means the helper
    // closed without answering.
    if (count <= 0) break;  // closed, or reset when the request went unread
    response.append(buffer, static_cast<std::size_t>(count));
  }
  return response;
}
