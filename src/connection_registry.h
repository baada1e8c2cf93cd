// The HTTP server's open connections and what each is doing, for the
// decisions made across connections: which ones a stop closes, and which one
// to close when a new connection finds no descriptor or thread left. Knows
// sockets only by their OS handle, so that it is tested without the HTTP
// library. Safe to use from any thread.
#ifndef PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_
#define PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/socket_os.h"

namespace printer_link {

class ConnectionRegistry {
 public:
  using Id = std::uint64_t;

  enum class Phase {
    kIdle,  // waiting for the first byte of its next request
    kHead,  // reading a request's head, not yet whole
    kBusy,  // its request's head is whole: reading the body, handling, answering
  };

  // Registers a connection on `socket`, idle; after a stop its socket is
  // shut down at once, so that it ends. Throws std::bad_alloc.
  Id Add(NativeSocket socket);

  // Moves connection `id` to `phase`. False when it must end instead: it was
  // closed to make room, or (for kIdle and kHead) the server has stopped.
  bool SetPhase(Id id, Phase phase);

  // Forgets connection `id`; its socket may be closed once this returns.
  void Remove(Id id);

  // Makes room for a new connection by shutting down the connection that
  // has waited longest for a whole request head: idle, or with part of a
  // head, timed from when it began to wait for its current request. Busy
  // connections are never chosen. True when a connection is on its way out:
  // one chosen now, or one chosen earlier and not yet removed (then no
  // other is chosen, so that one shortage closes one connection).
  bool MakeRoom();

  // Marks the server stopped and shuts down the idle connections; a
  // connection reading or serving a request is left to finish. False when
  // it had stopped already.
  bool Stop();
  bool stopped();

  // Shuts down every connection, busy ones too, and waits until all have
  // been removed.
  void EndAll();

 private:
  struct Entry {
    NativeSocket socket;
    Phase phase = Phase::kIdle;
    std::uint64_t waiting_since = 0;  // a tick of next_tick_
    bool closing = false;             // shut down by MakeRoom
  };

  std::mutex mu_;  // guards everything below
  std::condition_variable removed_;
  std::map<Id, Entry> entries_;
  std::uint64_t next_tick_ = 0;
  int closing_ = 0;  // entries with `closing` set
  bool stopped_ = false;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_
