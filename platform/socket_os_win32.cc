/*
 * Implements the socket and clock helpers over Winsock. Sockets arrive as plain integers and are
 * cast back to SOCKET for each call, and failures of shutdown and setsockopt are ignored.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket_os.h"

namespace printer_link {

std::tm LocalTime(std::time_t t) {
  std::tm result{};
  // Microsoft's localtime_s takes the result first and the time second, the reverse of POSIX
  // localtime_r.
  localtime_s(&result, &t);
  return result;
}

void ShutdownSocket(NativeSocket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void SetKeepAlivePeriod(NativeSocket s, int seconds) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  // Winsock declares the option value as a char pointer, though the option itself is read as an
  // int.
  const char* value = reinterpret_cast<const char*>(&seconds);
  ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_KEEPIDLE, value,
               sizeof seconds);
  ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_KEEPINTVL, value,
               sizeof seconds);
#else
  (void)s;
  (void)seconds;
#endif
}

void SetListenerAddressUse(NativeSocket s) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

AcceptFailure ClassifyAcceptFailure(int error) {
  switch (error) {
    // AcceptEx reports a client that reset before the accept as a deleted
    // network name or a reset; Wine as an unexpected network error.
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return AcceptFailure::kPeerGone;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return AcceptFailure::kOutOfResources;
    default:
      return AcceptFailure::kOther;
  }
}

// Returns at once without touching the socket, so callers can call it on either OS.
void DrainBeforeClose(NativeSocket, std::chrono::milliseconds) {}

}  // namespace printer_link
