// The books of an upload's numbered lines: which were written and not yet
// answered, how many the firmware says it stored, and how many bytes it may
// still hold. No I/O: the run tells it what it wrote and what the printer
// answered, and reads back what happened.
//
// Stock firmware stores a numbered line only when it is the one after its
// last, and every refusal states its count ("Last Line: L", "Resend: L+1"):
// the count alone says which lines reached the card. An "ok" only says that
// a line left the board's queue: it frees room in the window and moves the
// progress, but a stray or doubled "ok" can never make a line stored. A
// refusal empties the board's receive buffer, so the lines written behind
// the refused one are refused in turn or dropped unanswered; the run then
// asks (see Asked()), and the answer to that question settles them all.
//
// Indexes count the file's lines from 0; a count is how many of them, from
// the first, the firmware stored.
#ifndef PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_
#define PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <deque>

namespace printer_link {

class LineWindow {
 public:
  // How often the printer may refuse one line again, in a row, before it
  // counts as refused for good.
  static constexpr int kMaxResends = 10;

  // What an answer did to the books.
  enum class Booking {
    kTaken,           // an "ok" that a line in flight was owed: it left
    kStray,           // an "ok" no line in flight was owed: nothing changed
    kCounted,         // a count: the run writes on from next()
    kTooManyResends,  // a count that refused the same line once too often
    kUnreconciled,    // a count that goes back or past what was written
    kStale,           // a late answer to a question already settled
  };

  // Bytes of lines in flight allowed at once; 0 (the start): one line at a
  // time, stop-and-wait.
  void set_capacity(std::size_t bytes) { capacity_ = bytes; }
  std::size_t capacity() const { return capacity_; }

  // Forgets every line: none is in flight, stored or taken (the firmware
  // asked for line numbers, so no plain line was stored), and that request
  // was the first refusal of line 0.
  void Restart();

  // True when a line of `bytes` may be written now: no question is out,
  // and either no line is in flight, or none in flight is refused and the
  // bytes fit the capacity. A line written behind an unsettled one could be
  // dropped with it.
  bool MayWrite(std::size_t bytes) const;

  // Line `index` was written, `bytes` long; MayWrite(bytes) said yes just
  // before (checked in debug builds).
  void Written(std::int64_t index, std::size_t bytes);

  // A question was written: its answer states the firmware's count once
  // the firmware has read everything written before it. Nothing more may
  // be written until it is answered.
  void Asked();

  // A plain "ok": the oldest line in flight that is owed one left the
  // board's queue (kTaken); with none owed, kStray and nothing changes.
  Booking Ok();

  // A refusal stating that the firmware stored `count` lines. The lines
  // from `count` on still in flight are refused, the oldest of them
  // answered by this refusal; those before it stay, owed their "ok"s.
  // kCounted: the run goes back to next(); kTooManyResends the 11th time
  // the same line, rewritten, is refused (booked all the same);
  // kUnreconciled, the books unchanged, for a count below the one already
  // stated or above the lines written.
  Booking Refused(std::int64_t count);

  // The answer to a question, stating `count`: every line from `count` on
  // written before it was refused or dropped and leaves the books, as does
  // a line the answer before this one said was stored (its "ok" was lost
  // to noise, and would hold room for ever), and no question is out any
  // more (which one it answers cannot be told). Books as Refused() does;
  // with no question out it is one. The other questions that were out may
  // still be answered: until the count moves, as many answers stating this
  // count again are kStale and change nothing, so that they refuse no line
  // written since; with no line in flight, one settles the question out
  // instead (it refuses nothing), and that question's answer is due late.
  Booking Answered(std::int64_t count);

  // An answer whose count did not read whole came: it may be one of the
  // late answers still due, which are counted off.
  void Unreadable();

  // An answer the books cannot place (one that refuses for good) still
  // answered a line: the oldest one leaves them.
  void Dropped();

  // Refused lines are in flight and no question is out: which of them the
  // board dropped unanswered, only a question can tell.
  bool NeedsQuestion() const { return refused_ > 0 && questions_ == 0; }

  // True while a question is out.
  bool asking() const { return questions_ > 0; }

  // True when no line is in flight.
  bool empty() const { return lines_.empty(); }

  // The line the run writes next: the one after the line written last, or
  // after a count the first line it did not store.
  std::int64_t next() const { return next_; }

  // Lines the firmware said it stored, by its last count.
  std::int64_t stored() const { return stored_; }

  // Lines before this one were taken: stored by the count, or answered
  // "ok" since. Where progress stands.
  std::int64_t taken() const { return taken_; }

  // Bytes of the lines in flight: what the printer may still hold.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Line {
    std::int64_t index = 0;
    std::size_t bytes = 0;
    bool refused = false;  // at or past a count that refused it
  };

  Booking Count(std::int64_t count);
  void Remove(std::deque<Line>::iterator line);
  // The invariants, checked in debug builds: refused lines trail the others,
  // bytes_ and refused_ are the sums of the lines in flight, and
  // stored <= taken <= written.
  void Check() const;

  std::deque<Line> lines_;  // in flight, in the order written
  std::size_t capacity_ = 0;
  std::size_t bytes_ = 0;
  std::size_t refused_ = 0;       // lines_ marked refused
  int questions_ = 0;             // questions written and not yet answered
  int stale_answers_ = 0;         // late answers to settled questions still due
  std::int64_t answered_count_ = 0;  // the count of the last answer to a question
  std::int64_t stored_ = 0;       // the firmware's last count
  std::int64_t taken_ = 0;
  std::int64_t written_end_ = 0;  // one past the furthest line written
  std::int64_t next_ = 0;         // see next()
  // The bytes MayWrite() last let be written; kNothing once written or refused.
  static constexpr std::size_t kNothing = static_cast<std::size_t>(-1);
  mutable std::size_t granted_ = kNothing;
  std::int64_t back_to_ = -1;     // the line the last count went back to
  int resends_ = 0;               // counts that refused back_to_, in a row
  bool rewritten_ = false;        // back_to_ was written since that count
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_LINE_WINDOW_H_
