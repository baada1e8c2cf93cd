// The HTTP server's open connections and what each is doing, for the
// decisions made across connections: which ones a stop closes, and which one
// to close when a new connection finds no descriptor or thread left. Knows
// sockets only by their OS handle, so that it is tested without the HTTP
// library. Safe to use from any thread.
#ifndef PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_
#define PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/socket_os.h"

namespace printer_link {

class ConnectionRegistry {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    kIdle,  // waiting for the first byte of its next request
    kHead,  // reading a request's head, not yet whole
    kBody,  // its head is whole, its body still arriving
    kBusy,  // its request is whole: its handler runs, or its answer goes out
  };

  // A connection is never closed to make room within this long of its
  // arrival, so that a client's request sent with its connection is read
  // first. Short, as a shortage waits for it when only such connections
  // could make way.
  static constexpr std::chrono::milliseconds kGrace{20};

  // Registers a connection on `socket` that arrived at `now`, idle; after a
  // stop its socket is shut down at once, so that it ends. Throws
  // std::bad_alloc.
  Id Add(NativeSocket socket, Clock::time_point now = Clock::now());

  // Moves connection `id` to `phase`. False when it must end instead: it was
  // closed to make room, or (for kIdle and kHead) the server has stopped.
  bool SetPhase(Id id, Phase phase);

  // Forgets connection `id`, then calls `release()`, which may close its
  // socket now that nothing here shuts it down, before any wait for room
  // hears of it: a waiting accept finds the descriptor free.
  template <class Release>
  void Remove(Id id, Release release) {
    std::lock_guard<std::mutex> lock(mu_);
    Forget(id);
    release();
  }
  void Remove(Id id) {
    Remove(id, [] {});
  }

  enum class Room {
    kMade,  // a connection is on its way out
    kWait,  // only connections within their grace could make way
    kNone,  // every connection is busy
  };

  // Makes room for a new connection by shutting down the connection that
  // has held its place longest without a whole request (idle, part of a
  // head, or a body still arriving), timed from when it began to wait for
  // its current request; busy ones and those within kGrace of their arrival
  // at `now` are never chosen. kMade when one is chosen now, or when
  // `at_once` chosen earlier are not yet removed (then no other is chosen,
  // so that a shortage closes no more than it asked for). kWait sets
  // `*retry_at` to when the first grace ends.
  Room MakeRoom(Clock::time_point now, Clock::time_point* retry_at,
                int at_once = 1);

  // Waits until fewer than `at_once` connections closed to make room are
  // still registered, the server stops, or `limit` passes; true in the
  // first case.
  bool AwaitRoom(std::chrono::milliseconds limit, int at_once = 1);

  // Marks the server stopped and shuts down the idle connections; a
  // connection reading or serving a request is left to finish. False when
  // it had stopped already.
  bool Stop();
  bool stopped();

  // Shuts down every connection, busy ones too, and waits until all have
  // been removed; then lets go of the threads HoldAfterStop holds.
  void EndAll();

  // After a stop, holds the calling thread (a connection's own, on its way
  // out) until EndAll; before one, returns at once. The process ends soon
  // after a stop, and under Wine a thread that ends just as the process is
  // ended can crash it: the signal that ends it lands mid-teardown.
  void HoldAfterStop();

 private:
  struct Entry {
    NativeSocket socket;
    Phase phase = Phase::kIdle;
    Clock::time_point arrived;
    bool closing = false;  // shut down by MakeRoom
    // Neighbours in the waiting order, while not busy and not closing.
    Entry* older = nullptr;
    Entry* younger = nullptr;
    bool waiting = false;
  };

  // Puts `entry` last in the waiting order, or takes it out. Map entries
  // stay where they are, so the order links them without allocating.
  void Enqueue(Entry& entry);
  void Dequeue(Entry& entry);
  // Erases entry `id`, if any; mu_ held.
  void Forget(Id id);

  std::mutex mu_;  // guards everything below
  // An entry left, the server stopped, or EndAll is done.
  std::condition_variable removed_;
  std::map<Id, Entry> entries_;
  // The connections that may make room, the one waiting longest first: a
  // connection joins at the end when it arrives or goes idle, and leaves
  // while it is busy or once it is chosen. Keeps the choice short with a thousand connections.
  Entry* oldest_ = nullptr;
  Entry* youngest_ = nullptr;
  Id next_id_ = 0;
  int closing_ = 0;  // entries with `closing` set
  bool stopped_ = false;
  bool ended_ = false;  // EndAll is done
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_CONNECTION_REGISTRY_H_
