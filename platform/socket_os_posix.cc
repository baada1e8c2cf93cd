/*
 * Implements the socket and clock helpers with plain POSIX calls. The functions share no state,
 * and results of shutdown and setsockopt are ignored, so a refused option leaves the socket as it
 * was.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket_os.h"

namespace printer_link {

std::tm LocalTime(std::time_t t) {
  std::tm result{};
  localtime_r(&t, &result);
  return result;
}

void ShutdownSocket(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }

void SetKeepAlivePeriod(NativeSocket s, int seconds) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#else
  (void)s;
  (void)seconds;
#endif
}

void SetListenerAddressUse(NativeSocket s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

AcceptFailure ClassifyAcceptFailure(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:  // some systems' word for a handshake the peer aborted
      return AcceptFailure::kPeerGone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kOutOfResources;
    default:
      return AcceptFailure::kOther;
  }
}

void DrainBeforeClose(NativeSocket s, std::chrono::milliseconds linger) {
  ::shutdown(s, SHUT_WR);
  // Fixed once, so a peer that keeps sending cannot stretch the wait: with a linger of 500 ms and
  // data after 200, the next poll gets at most 300.
  auto deadline = std::chrono::steady_clock::now() + linger;
  char scratch[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // 0 means the peer has closed its side, so nothing more can come; a negative result is an
    // error and ends the drain too.
    if (::recv(s, scratch, sizeof scratch, 0) <= 0) break;
  }
}

}  // namespace printer_link
