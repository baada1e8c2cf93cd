// The socket and clock calls of the HTTP server whose form differs by OS.
// One implementation per OS (socket_os_posix.cc, socket_os_win32.cc).
#ifndef PRINTER_LINK_PLATFORM_SOCKET_OS_H_
#define PRINTER_LINK_PLATFORM_SOCKET_OS_H_

#include <chrono>
#include <cstdint>
#include <ctime>

namespace printer_link {

// A socket as the OS names it (what Boost.Asio's native_handle() gives).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Broken-down local time of `t`.
std::tm LocalTime(std::time_t t);

// Ends both directions of `s` at once, waking a thread blocked on it.
void ShutdownSocket(NativeSocket s);

// Starts keep-alive probes after `seconds` of silence, repeated as often,
// where the OS lets a program choose; keep-alive itself is set by the caller.
void SetKeepAlivePeriod(NativeSocket s, int seconds);

// Before a listener's bind: on POSIX, a restart may bind while old
// connections linger in TIME_WAIT; on Windows, the port is claimed
// exclusively, as the sharing option there would let a second program bind
// a port that is already listening.
void SetListenerAddressUse(NativeSocket s);

// How the server takes a failed accept, by the OS's error number (errno, or
// the Windows error that Boost.Asio reports in its system category).
enum class AcceptFailure {
  kPeerGone,        // the client reset or aborted before it was accepted:
                    // there is no connection, accept the next at once
  kOutOfResources,  // out of descriptors, memory or buffers: make room or
                    // wait, and say so
  kOther,           // anything else: wait and say so
};
AcceptFailure ClassifyAcceptFailure(int error);

// Stops sending on `s`, then reads and drops what the peer still sends for
// up to `linger`, so that closing does not reset away an answer the peer has
// not read yet. Does nothing where the OS needs no help.
void DrainBeforeClose(NativeSocket s, std::chrono::milliseconds linger);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_SOCKET_OS_H_
