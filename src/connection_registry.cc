/*
 * Keeps connections in a map and links those still waiting for a whole request into a list,
 * longest wait first, from which MakeRoom picks. Sockets are only shut down here; the connection's
 * owner must then call Remove, whose notification wakes AwaitRoom and EndAll. The private helpers
 * rely on their caller holding mu_.
 */
#include "src/connection_registry.h"

#include <optional>

namespace printer_link {

void ConnectionRegistry::Enqueue(Entry& entry) {
  if (entry.waiting) Dequeue(entry);
  entry.older = youngest_;
  entry.younger = nullptr;
  (youngest_ != nullptr ? youngest_->younger : oldest_) = &entry;
  youngest_ = &entry;
  entry.waiting = true;
}

void ConnectionRegistry::Dequeue(Entry& entry) {
  if (!entry.waiting) return;
  (entry.older != nullptr ? entry.older->younger : oldest_) = entry.younger;
  (entry.younger != nullptr ? entry.younger->older : youngest_) = entry.older;
  entry.older = entry.younger = nullptr;
  entry.waiting = false;
}

ConnectionRegistry::Id ConnectionRegistry::Add(NativeSocket socket,
                                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const Id id = next_id_++;
  Entry& entry = entries_[id];
  entry.socket = socket;
  entry.arrived = now;
  Enqueue(entry);
  if (stopped_) ShutdownSocket(socket);
  return id;
}

bool ConnectionRegistry::SetPhase(Id id, Phase phase) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = entries_.at(id);
  // Also keeps a closing entry out of the list: queued again, it could be chosen twice and counted
  // twice in closing_, while Forget subtracts it once.
  if (entry.closing) return false;
  if (stopped_ && (phase == Phase::kIdle || phase == Phase::kHead)) return false;
  // A connection back from a request waits afresh: it is the youngest.
  if (phase == Phase::kIdle) Enqueue(entry);
  if (phase == Phase::kBusy) Dequeue(entry);
  entry.phase = phase;
  return true;
}

void ConnectionRegistry::Forget(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.closing) --closing_;
  Dequeue(it->second);
  entries_.erase(it);
  // Woken waiters still need mu_, which Remove holds until release() has returned.
  removed_.notify_all();
}

ConnectionRegistry::Room ConnectionRegistry::MakeRoom(
    Clock::time_point now, Clock::time_point* retry_at, int at_once) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ >= at_once) return Room::kMade;
  // Those within their grace arrived lately, so they sit near the end.
  std::optional<Clock::time_point> first_grace_end;
  Entry* chosen = oldest_;
  for (; chosen != nullptr; chosen = chosen->younger) {
    const Clock::time_point grace_end = chosen->arrived + kGrace;
    if (grace_end <= now) break;
    // The list follows the start of the wait, not arrival, so the minimum must be searched for. If
    // A arrives at 0 ms, B at 10, and A goes idle again at 12, A sits behind B; at 15 the retry
    // time is A's 20, not B's 30.
    if (!first_grace_end || grace_end < *first_grace_end) {
      first_grace_end = grace_end;
    }
  }
  if (chosen == nullptr) {
    if (!first_grace_end) return Room::kNone;
    *retry_at = *first_grace_end;
    return Room::kWait;
  }
  Dequeue(*chosen);
  chosen->closing = true;
  ++closing_;
  ShutdownSocket(chosen->socket);
  return Room::kMade;
}

bool ConnectionRegistry::AwaitRoom(std::chrono::milliseconds limit, int at_once) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also succeeds on a stop, so closing_ is checked again, still under the lock.
  return removed_.wait_for(lock, limit, [this, at_once] {
    return closing_ < at_once || stopped_;
  }) && closing_ < at_once;
}

bool ConnectionRegistry::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  for (auto& [id, entry] : entries_) {
    if (entry.phase == Phase::kIdle) ShutdownSocket(entry.socket);
  }
  removed_.notify_all();
  return true;
}

bool ConnectionRegistry::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

void ConnectionRegistry::EndAll() {
  std::unique_lock<std::mutex> lock(mu_);
  for (auto& [id, entry] : entries_) ShutdownSocket(entry.socket);
  removed_.wait(lock, [this] { return entries_.empty(); });
  ended_ = true;
  removed_.notify_all();
}

void ConnectionRegistry::HoldAfterStop() {
  std::unique_lock<std::mutex> lock(mu_);
  // A connection's thread must call Remove before this, or it and EndAll would wait for each other
  // forever.
  removed_.wait(lock, [this] { return !stopped_ || ended_; });
}

}  // namespace printer_link
