// The serial cable between the host and the pretend printer, at a real baud
// rate: 8N1 framing, so every byte takes 10 bit times in each direction
// (86.8 us at 115200). A line reaches the printer only when its last byte has
// arrived, and a reply reaches the host byte by byte.
//
// Both directions are timed from the moment the simulator sees the bytes: the
// host's bytes when they are read from the pseudo-terminal, the printer's
// when they are handed to Send. Send blocks until its last byte is out, so a
// host that writes while a reply is going out is timed from the end of that
// reply; stop-and-wait hosts never do, they wait for the reply's line feed.
#ifndef PRINTER_LINK_TOOLS_PACED_LINK_H_
#define PRINTER_LINK_TOOLS_PACED_LINK_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

namespace printer_link {

// Time as the link needs it. The real one sleeps; a test one records.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // Monotonic nanoseconds (CLOCK_MONOTONIC for the real clock, so other
  // processes can compare their own readings with it).
  virtual std::int64_t NowNs() = 0;
  // Returns at `due_ns` or soon after; at once when it has passed.
  virtual void WaitUntilNs(std::int64_t due_ns) = 0;
};

// The process's clock: sleeps until a few hundred microseconds before the
// due time and spins the rest, since a timer wake-up can be late by more
// than a byte time.
LinkClock* RealLinkClock();

class PacedLink {
 public:
  // Takes what is written to the host; false when the host is gone.
  using Writer = std::function<bool(std::string_view)>;
  // Takes what reached the printer; false to stop receiving.
  using Deliverer = std::function<bool(std::string_view)>;

  // `baud` 0 passes everything on at once. `clock` must outlive the link.
  PacedLink(long baud, LinkClock* clock);

  // Bytes the host has written, seen now. Hands each piece that ends in a
  // line feed to `deliver` once its line feed has arrived, and what follows
  // the last line feed at once (the printer only acts on whole lines).
  // Returns false as soon as `deliver` does.
  bool Receive(std::string_view bytes, const Deliverer& deliver);

  // Sends `bytes` to the host through `write`, each byte once its last bit
  // is due. Returns false, with the rest unsent, when `write` fails.
  bool Send(std::string_view bytes, const Writer& write);

  // Bytes handed on so far, in each direction.
  std::int64_t received_bytes() const { return received_; }
  std::int64_t sent_bytes() const { return sent_; }

  // The most that any of the link's waits so far came back late, in ns: what
  // the pacing itself may have added to any exchange.
  std::int64_t max_wake_delay_ns() const { return max_wake_delay_ns_; }
  // How late all of them came back, added up, in ns.
  std::int64_t total_wake_delay_ns() const { return total_wake_delay_ns_; }

  // Appends "<event> <now ns> <received bytes> <sent bytes> <most late
  // wake, ns> <all wakes' delays, ns>\n" to `to` and flushes it, so a benchmark can time a stretch of the
  // exchange and know how long the wire alone needed for it. Nothing when
  // `to` is null.
  void Stamp(std::FILE* to, const char* event);

 private:
  // When byte `index` (from 0) of a run starting at `start_ns` has arrived.
  std::int64_t DueNs(std::int64_t start_ns, std::size_t index) const;
  // Waits for `due_ns` and keeps how late the wait came back.
  void WaitUntil(std::int64_t due_ns);

  long baud_;
  LinkClock* clock_;
  std::int64_t inbound_free_ns_ = 0;   // when the host-to-printer wire is idle
  std::int64_t outbound_free_ns_ = 0;  // when the printer-to-host wire is idle
  std::int64_t received_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t max_wake_delay_ns_ = 0;
  std::int64_t total_wake_delay_ns_ = 0;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_PACED_LINK_H_
