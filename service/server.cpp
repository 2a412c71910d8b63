/*
 * Runs serve mode: it reads the bootstrap from standard input, creates the private listening
 * socket and the pid file, starts the parent watchdog and then answers connections until a stop
 * flag is set. The accept loop and each connection share the one LiveSession and the process flags
 * gStopRequested and gSignalReceived. A "shutdown" request sets gStopRequested only after its
 * reply has been sent, and the loop sees it on its next turn. On leaving, the session is stopped
 * and destroyed before the watchdog is joined, the pid file is removed and the socket owner cleans
 * up.
 */
#include "service/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/core/autorelease_pool.h"
#include "platform/core/process_flags.h"
#include "service/bounded_write.h"
#include "service/dispatcher.h"
#include "service/envelopes.h"
#include "service/line_reader.h"
#include "service/parent_watchdog.h"
#include "service/peer_check.h"
#include "service/pid_file.h"
#include "service/socket_owner.h"
#include "session/live_session.h"
#include "session/scoped_fd.h"

namespace json = corvane::json;

namespace {

// The poll timeout also sets how often the session ticks while idle and how soon a stop flag is
// seen.
constexpr int kPollMs = 250;
constexpr std::chrono::milliseconds kRequestDeadline{5000};
constexpr std::chrono::milliseconds kReplyBound{5000};

bool StopOrSignal() { return gStopRequested.load() || gSignalReceived.load() != 0; }

// One request line, one reply; nothing at all when no line arrives.
void ServeConnection(int connection, const Bootstrap& bootstrap, LiveSession& session) {
  [[maybe_unused]] ScopedAutoreleasePool pool;
  std::string line;
  // Anything but a complete line within the deadline ends the connection with no reply; the
  // caller's ScopedFd then closes it.
  if (ReadLine(connection, kMaxLineBytes, line, true, kRequestDeadline) != ReadResult::Line) return;

  bool shutdownRequested = false;
  std::string error;
  // When parsing fails, the parser's error text becomes the message of an "invalid_request"
  // failure with an empty id.
  std::optional<json::Object> request = ParseObject(line, error);
  const json::Object response =
      request ? HandleRequest(*request, bootstrap, session, shutdownRequested) : Failure("", "invalid_request", error);
  // When the response cannot be encoded, nothing is written and the connection simply closes.
  if (const std::optional<std::string> reply = EncodeObject(response)) {
    WriteAllWithin(connection, *reply, kReplyBound);
  }
  // The flag is set after the reply, so the shutdown is answered before the loop ends.
  if (shutdownRequested) gStopRequested.store(true);
}

void RemovePidFile(const Bootstrap& bootstrap) { unlink(bootstrap.pidPath.c_str()); }

}  // namespace

void RunAcceptLoop(int listenFd, const Bootstrap& bootstrap, LiveSession& session) {
  while (!StopOrSignal()) {
    // Tick runs on every turn, including poll timeouts and interruptions.
    session.Tick();

    pollfd listening{listenFd, POLLIN, 0};
    const int ready = poll(&listening, 1, kPollMs);
    // Any poll error other than EINTR ends the loop, and RunServer goes on to its cleanup.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;

    // Linux does not pass the listening socket's O_NONBLOCK on; the reply's
    // write bound needs it.
    const int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      // These errors are transient, for example a pending connection that has gone again, so the
      // loop keeps serving.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    // The descriptor is closed at the end of the turn, whether or not the peer is admitted.
    ScopedFd connection(accepted);
    if (!IsAdmittedPeer(connection.get(), bootstrap.parentPid)) continue;
    ServeConnection(connection.get(), bootstrap, session);
  }
}

int RunServer() {
  Bootstrap bootstrap;
  if (!ReadBootstrap(STDIN_FILENO, bootstrap)) return kExitBootstrapFailed;

  SocketOwner socket;
  // After a failure here or in the pid file step, the SocketOwner destructor closes and removes
  // whatever was created.
  if (!CreateListeningSocket(bootstrap.socketPath, socket)) return kExitSocketFailed;
  if (!WritePidFile(bootstrap, getpid())) return kExitSocketFailed;

  // Without its watchdog the helper could outlive its parent, so it does not
  // serve at all: it leaves as after a socket failure, removing both files.
  std::thread watchdog;
  // std::thread throws std::system_error when no thread can be started.
  try {
    watchdog = std::thread(ParentWatchdog, static_cast<pid_t>(bootstrap.parentPid));
  } catch (const std::system_error&) {
    RemovePidFile(bootstrap);
    return kExitSocketFailed;
  }

  // Holding the session in an optional lets it be destroyed explicitly before the socket owner's
  // destructor runs at return.
  std::optional<LiveSession> session;
  session.emplace();
  RunAcceptLoop(socket.fd, bootstrap, *session);
  session->Stop();
  // The flag is also set when the loop ended on a poll or accept error, before the watchdog is
  // joined.
  gStopRequested.store(true);
  watchdog.join();
  RemovePidFile(bootstrap);
  session.reset();
  return kExitClean;  // the socket closes and its path goes last
}
