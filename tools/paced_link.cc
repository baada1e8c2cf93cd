/*
 * Works out when bytes cross two simulated wires from the times the caller passes in, with no
 * clock of its own. Host bytes wait in timed segments, land in the ring one at a time and leave it
 * as whole lines. Board bytes get their wire times as soon as they are written and collect in
 * bridge packets until they are taken. Both queues are read from the front and not sorted, so the
 * times passed in must not run backwards.
 */
#include "tools/paced_link.h"

#include <algorithm>

namespace printer_link {
namespace {

constexpr std::int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

}  // namespace

PacedLink::PacedLink(const LinkConfig& config) : config_(config) {}

std::int64_t PacedLink::DueNs(std::int64_t start_ns, std::size_t index) const {
  if (config_.baud <= 0) return start_ns;
  // Multiplying before dividing keeps rounding from adding up: at 115200 baud byte 0 is due after
  // 86805 ns and byte 1 after 173611, not 173610.
  return start_ns + (static_cast<std::int64_t>(index) + 1) * kBitsPerByte *
                        1'000'000'000 / config_.baud;
}

void PacedLink::HostWrote(std::string_view bytes, std::int64_t now_ns) {
  if (bytes.empty()) return;
  // Bytes cannot start crossing before the ones still on the wire have.
  std::int64_t start_ns = config_.baud > 0 ? std::max(now_ns, inbound_free_ns_) : now_ns;
  inbound_free_ns_ = DueNs(start_ns, bytes.size() - 1);
  inbound_.push_back({std::string(bytes), start_ns});
}

bool PacedLink::Land(char c) {
  ++arrived_;
  if (config_.rx_slots > 0 && RingSize() + 1 >= config_.rx_slots) {
    ++dropped_;
    return false;
  }
  ring_.push_back(c);
  if (c == '\n') ++ring_lines_;
  return true;
}

void PacedLink::ArriveUntil(std::int64_t t_ns) {
  while (!inbound_.empty()) {
    Segment& s = inbound_.front();
    while (s.landed < s.bytes.size() && DueNs(s.start_ns, s.landed) <= t_ns) {
      Land(s.bytes[s.landed++]);
    }
    // A segment that has landed in part stays in front, and `landed` tells the next call where to
    // go on.
    if (s.landed < s.bytes.size()) return;
    inbound_.pop_front();
  }
}

std::int64_t PacedLink::ArriveUntilLineFeed(std::int64_t limit_ns) {
  while (!inbound_.empty()) {
    Segment& s = inbound_.front();
    while (s.landed < s.bytes.size()) {
      const std::int64_t due = DueNs(s.start_ns, s.landed);
      if (due > limit_ns) return kNever;
      // Only this path reads a full ring out; ArriveUntil loses the byte instead. With a whole
      // line waiting nothing may be read out, since TakeLine puts held_ in front of the oldest
      // line.
      if (config_.rx_slots > 0 && RingSize() + 1 >= config_.rx_slots && ring_lines_ == 0) {
        held_.append(ring_, ring_begin_);
        ring_.clear();
        ring_begin_ = 0;
      }
      const char c = s.bytes[s.landed++];
      if (Land(c) && c == '\n') return due;
    }
    inbound_.pop_front();
  }
  return kNever;
}

std::int64_t PacedLink::NextLineFeedNs() const {
  for (const Segment& s : inbound_) {
    // Looks at the wire only: a line feed found here may still be lost to a full ring when it
    // lands.
    std::size_t feed = s.bytes.find('\n', s.landed);
    if (feed != std::string::npos) return DueNs(s.start_ns, feed);
  }
  return kNever;
}

bool PacedLink::TakeLine(std::string* line) {
  if (ring_lines_ == 0) return false;
  std::size_t feed = ring_.find('\n', ring_begin_);
  // The start of an overlong line goes first. The swap also leaves the caller's old text in held_,
  // hence the clear.
  line->swap(held_);
  held_.clear();
  line->append(ring_, ring_begin_, feed + 1 - ring_begin_);
  ring_begin_ = feed + 1;
  --ring_lines_;
  // Without a ring limit a fast host may leave much in it: drop the taken
  // front only now and then.
  if (ring_begin_ == ring_.size()) {
    ring_.clear();
    ring_begin_ = 0;
  } else if (ring_begin_ >= (1u << 16)) {
    ring_.erase(0, ring_begin_);
    ring_begin_ = 0;
  }
  return true;
}

void PacedLink::ClearRing() {
  ring_.clear();
  ring_begin_ = 0;
  ring_lines_ = 0;
  held_.clear();
}

std::int64_t PacedLink::BoardWrote(std::string_view bytes, std::int64_t at_ns) {
  if (bytes.empty()) return at_ns;
  sent_ += static_cast<std::int64_t>(bytes.size());
  std::int64_t start_ns = config_.baud > 0 ? std::max(at_ns, outbound_free_ns_) : at_ns;
  for (std::size_t i = 0; i < bytes.size(); ++i) Bridge(bytes[i], DueNs(start_ns, i));
  outbound_free_ns_ = DueNs(start_ns, bytes.size() - 1);
  return outbound_free_ns_;
}

void PacedLink::Bridge(char c, std::int64_t t_ns) {
  if (config_.bridge_latency_ns <= 0) {
    // No timer: every byte goes on as it comes; those due together, together.
    if (ready_.empty() || ready_.back().due_ns != t_ns) ready_.push_back({t_ns, ""});
    ready_.back().bytes.push_back(c);
    return;
  }
  // A timer that ran out before this byte, or just as it comes, closes the old packet first, so
  // the byte starts a new one with its own timer.
  if (!open_.empty() && t_ns >= open_due_ns_) CloseOpenPacket();
  if (open_.empty()) open_due_ns_ = t_ns + config_.bridge_latency_ns;
  open_.push_back(c);
  if (open_.size() == kBridgePacketBytes) {
    open_due_ns_ = t_ns;
    CloseOpenPacket();
  }
}

void PacedLink::CloseOpenPacket() {
  ready_.push_back({open_due_ns_, std::move(open_)});
  open_.clear();
  open_due_ns_ = kNever;
}

std::int64_t PacedLink::LastByteDeliveryNs() const {
  if (!open_.empty()) return open_due_ns_;
  return ready_.empty() ? kNever : ready_.back().due_ns;
}

std::int64_t PacedLink::NextDeliveryNs() const {
  if (!ready_.empty()) return ready_.front().due_ns;
  return open_.empty() ? kNever : open_due_ns_;
}

void PacedLink::TakeDelivered(std::int64_t now_ns, std::string* out) {
  const std::int64_t first_due = NextDeliveryNs();
  if (first_due > now_ns) return;
  max_late_ns_ = std::max(max_late_ns_, now_ns - first_due);
  total_late_ns_ += now_ns - first_due;
  while (!ready_.empty() && ready_.front().due_ns <= now_ns) {
    out->append(ready_.front().bytes);
    ready_.pop_front();
  }
  // Bridge closes a timed-out packet only when another byte comes, so one that nothing has
  // followed is handed over here, after the closed ones.
  if (ready_.empty() && !open_.empty() && open_due_ns_ <= now_ns) {
    out->append(open_);
    open_.clear();
    open_due_ns_ = kNever;
  }
}

void PacedLink::Reset() {
  inbound_.clear();
  inbound_free_ns_ = 0;
  ClearRing();
  outbound_free_ns_ = 0;
  ready_.clear();
  open_.clear();
  open_due_ns_ = kNever;
}

}  // namespace printer_link
