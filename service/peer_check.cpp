/*
 * Admits a connected socket peer only when the kernel's credentials show this process's real user
 * and the expected parent pid.
 */
#include "service/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

bool IsAdmittedPeer(int connection, pid_t parentPid) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  // A credentials reply of any other size fails instead of comparing partly filled fields.
  return size == sizeof(credentials) && credentials.uid == getuid() && credentials.pid == parentPid;
}
