// The books of an upload's lines in flight: which were written and not yet
// answered, which the printer took, which it refused, and how many bytes it
// may still hold. No I/O: the run tells it what it wrote and what the
// printer answered, and it says what follows.
//
// Stock firmware checks a numbered line the moment it reads it, but answers
// "ok" only when the line leaves its command queue, a few lines later. So a
// refusal ("Error:...", "Resend: k", "ok") can come before the "ok"s of lines
// written earlier: every line before k was taken, and their "ok"s still
// come, oldest first. The lines written behind the refused one are refused
// too, each with its own request for k, or dropped unanswered with the rest
// of the receive buffer. A line is never taken twice: the firmware takes
// only the line after its last.
#ifndef PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_
#define PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <deque>

namespace printer_link {

class LineWindow {
 public:
  // How often the printer may ask for one line again, in a row, before it
  // counts as refused for good.
  static constexpr int kMaxResends = 10;

  // What an answer did to the books.
  enum class Booking {
    kTaken,           // an "ok": the oldest line in flight was taken
    kGoBack,          // a refusal: send again from resend_from()
    kAlreadyBack,     // a refusal of a line written before the last go-back
    kTooManyResends,  // a refusal of the same line once too often
    kUnreconciled,    // an answer that fits no line in flight
  };

  // Bytes of lines in flight allowed at once; 0 (the start): one line at a
  // time, stop-and-wait.
  void set_capacity(std::size_t bytes) { capacity_ = bytes; }

  // True when a line of `bytes` may be written now: nothing is in flight,
  // or nothing refused is left unanswered and the bytes fit. A line written
  // while refused ones are still answered could be dropped with them.
  bool MayWrite(std::size_t bytes) const;

  // Line `index` was written, `bytes` long.
  void Written(std::int64_t index, std::size_t bytes);

  // A plain "ok": the line after those taken was taken (kTaken), whichever
  // of its copies in flight, and refused lines written before that copy were
  // dropped. kUnreconciled, the books unchanged, when no copy of it is in
  // flight.
  Booking Ok();

  // A refusal asking for line `index` again; its closing "ok" belongs to it.
  // While lines written before the last go-back are still unanswered, it is
  // one of theirs (kAlreadyBack). Otherwise the lines before `index` stay
  // in flight, taken, awaiting their "ok"s; line `index` leaves the books
  // (unless it is asked for again after a quiet wait took lines for dropped:
  // then it may be theirs, late, and line `index` is only marked refused), the
  // lines behind it are marked refused, and the run goes back to `index`
  // (kGoBack, or kTooManyResends the 11th time in a row: booked all the
  // same). kUnreconciled, the books unchanged, for a line already taken,
  // one never written, or another line than the one being gone back to.
  Booking Resend(std::int64_t index);

  // An answer the books cannot place (one that refuses for good, or does
  // not fit) still answered a line: the oldest one leaves them.
  void Answered();

  // The printer was quiet long enough: the refused lines still unanswered
  // were dropped with its receive buffer and leave the books.
  void Quiet();

  // True when every line in flight is a refused one: their answers may
  // never come, so the run waits for them only so long (see Quiet()).
  bool OnlyRefusedInFlight() const;

  bool empty() const { return lines_.empty(); }

  // Lines before this one were taken, each with its "ok".
  std::int64_t taken() const { return taken_; }

  // The line asked for again last, which the run now sends; -1: none.
  std::int64_t resend_from() const { return resent_; }

  // Bytes of the lines in flight: what the printer may still hold.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Line {
    std::int64_t index = 0;
    std::size_t bytes = 0;
    bool refused = false;  // written before a go-back past it
  };

  void Remove(std::deque<Line>::iterator line);

  std::deque<Line> lines_;  // in flight, in the order written
  std::size_t capacity_ = 0;
  std::size_t bytes_ = 0;
  std::size_t refused_ = 0;    // lines_ marked refused
  std::int64_t taken_ = 0;
  std::int64_t written_end_ = 0;  // one past the furthest line written
  std::int64_t resent_ = -1;
  int resends_ = 0;  // requests for resent_ in a row
  // Since the last go-back, lines were taken for dropped after a quiet wait
  // and no line from resent_ on was taken yet.
  bool quiet_dropped_ = false;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_
