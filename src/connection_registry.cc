#include "src/connection_registry.h"

namespace printer_link {

ConnectionRegistry::Id ConnectionRegistry::Add(NativeSocket socket) {
  std::lock_guard<std::mutex> lock(mu_);
  const Id id = next_tick_++;
  Entry& entry = entries_[id];
  entry.socket = socket;
  entry.waiting_since = id;
  if (stopped_) ShutdownSocket(socket);
  return id;
}

bool ConnectionRegistry::SetPhase(Id id, Phase phase) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = entries_.at(id);
  if (entry.closing) return false;
  if (stopped_ && phase != Phase::kBusy) return false;
  // A connection back from a request waits afresh: it is the youngest.
  if (phase == Phase::kIdle) entry.waiting_since = next_tick_++;
  entry.phase = phase;
  return true;
}

void ConnectionRegistry::Remove(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.closing) --closing_;
  entries_.erase(it);
  removed_.notify_all();
}

bool ConnectionRegistry::MakeRoom() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ > 0) return true;
  Entry* oldest = nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.phase == Phase::kBusy) continue;
    if (oldest == nullptr || entry.waiting_since < oldest->waiting_since) {
      oldest = &entry;
    }
  }
  if (oldest == nullptr) return false;
  oldest->closing = true;
  ++closing_;
  ShutdownSocket(oldest->socket);
  return true;
}

bool ConnectionRegistry::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  for (auto& [id, entry] : entries_) {
    if (entry.phase == Phase::kIdle) ShutdownSocket(entry.socket);
  }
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
}

}  // namespace printer_link
