// The link between the host and the pretend printer's board, as a model in
// time: no I/O and no waiting. The caller says what happened when, and asks
// when the next thing is due. Times are nanoseconds on one clock
// (CLOCK_MONOTONIC in the simulator, so other processes can compare theirs).
//
// Host to board: what the host writes crosses the wire at the baud rate (8N1,
// 10 bit times a byte: 86.8 us at 115200), queued behind what is still on
// it, and lands in the board's receive ring. A ring of N slots holds N - 1
// bytes (one slot tells full from empty, as on the 8-bit boards); a byte that
// lands while it is full is lost, as in a UART overrun. The board takes whole
// lines out of the ring; an idle board reads out a ring that is full without
// a whole line, so a line longer than the ring still gets through.
//
// Board to host: what the board writes crosses the wire at the baud rate into
// a USB-serial bridge, which hands it to the host when its latency timer,
// started by the first byte it holds, runs out, or at once when a packet's
// payload (62 bytes) is full.
#ifndef PRINTER_LINK_TOOLS_PACED_LINK_H_
#define PRINTER_LINK_TOOLS_PACED_LINK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>

namespace printer_link {

// A time that never comes.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Payload bytes in one USB packet of the common bridges (64 bytes, 2 of
// them modem status).
inline constexpr std::size_t kBridgePacketBytes = 62;

struct LinkConfig {
  long baud = 0;                       // 0: no wire time in either direction
  std::int64_t bridge_latency_ns = 0;  // 0: bytes pass the bridge as they come
  std::size_t rx_slots = 0;            // 0: a ring that never fills
};

class PacedLink {
 public:
  explicit PacedLink(const LinkConfig& config);

  // --- host to board

  // The host wrote `bytes`, seen at `now_ns`. They go on the wire at once or
  // behind those still on it.
  void HostWrote(std::string_view bytes, std::int64_t now_ns);

  // Lands every byte on the wire that is due by `t_ns`.
  void ArriveUntil(std::int64_t t_ns);

  // Lands bytes due by `limit_ns`, stopping at the first line feed the ring
  // takes. Returns when that line feed landed, or kNever when none did.
  std::int64_t ArriveUntilLineFeed(std::int64_t limit_ns);

  // When the next line feed on the wire lands (kNever: none on the wire).
  std::int64_t NextLineFeedNs() const;

  // True when the ring holds a whole line.
  bool HasLine() const { return ring_lines_ > 0; }

  // Moves the oldest whole line of the ring, line feed included, into *line.
  // False when the ring holds none.
  bool TakeLine(std::string* line);

  // Empties the ring, as a board that reads out everything received does.
  void ClearRing();

  // --- board to host

  // The board writes `bytes` at `at_ns`, behind what is still on the wire.
  // Returns when the last of them has left the board.
  std::int64_t BoardWrote(std::string_view bytes, std::int64_t at_ns);

  // When the last byte written so far reaches the host, as things stand.
  std::int64_t LastByteDeliveryNs() const;

  // When the bridge next hands bytes to the host (kNever: it holds none).
  std::int64_t NextDeliveryNs() const;

  // Appends to *out what the bridge has handed to the host by `now_ns`, and
  // notes how late `now_ns` is for the first of it.
  void TakeDelivered(std::int64_t now_ns, std::string* out);

  // Forgets everything on the wires, in the ring and in the bridge (a board
  // that reboots); the counters stay.
  void Reset();

  // --- counters

  // Bytes that reached the board, the lost ones included.
  std::int64_t arrived_bytes() const { return arrived_; }
  // Bytes lost because the ring was full.
  std::int64_t dropped_bytes() const { return dropped_; }
  // Bytes the board has written.
  std::int64_t sent_bytes() const { return sent_; }
  // The most that a hand-over to the host came late, and all of them added
  // up, in ns: what the simulator's own wake-ups added to the exchange.
  std::int64_t max_late_ns() const { return max_late_ns_; }
  std::int64_t total_late_ns() const { return total_late_ns_; }

 private:
  // Bytes the host wrote, timed from `start_ns`; `landed` of them have.
  struct Segment {
    std::string bytes;
    std::int64_t start_ns;
    std::size_t landed = 0;
  };
  // Bytes the bridge hands to the host at `due_ns`.
  struct Chunk {
    std::int64_t due_ns;
    std::string bytes;
  };

  // When byte `index` (from 0) of a run starting at `start_ns` has crossed.
  std::int64_t DueNs(std::int64_t start_ns, std::size_t index) const;
  // Lands byte `c`; true when the ring took it.
  bool Land(char c);
  // The bridge receives byte `c` at `t_ns`.
  void Bridge(char c, std::int64_t t_ns);
  void CloseOpenPacket();
  std::size_t RingSize() const { return ring_.size() - ring_begin_; }

  LinkConfig config_;
  std::deque<Segment> inbound_;
  std::int64_t inbound_free_ns_ = 0;   // when the host-to-board wire is idle
  std::string ring_;                   // from ring_begin_ on
  std::size_t ring_begin_ = 0;
  std::size_t ring_lines_ = 0;         // line feeds in the ring
  std::string held_;  // the start of a line too long for the ring, read out
  std::int64_t outbound_free_ns_ = 0;  // when the board-to-host wire is idle
  std::deque<Chunk> ready_;            // closed packets, in time order
  std::string open_;                   // the packet the bridge is filling
  std::int64_t open_due_ns_ = kNever;  // when its latency timer runs out
  std::int64_t arrived_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t max_late_ns_ = 0;
  std::int64_t total_late_ns_ = 0;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TOOLS_PACED_LINK_H_
