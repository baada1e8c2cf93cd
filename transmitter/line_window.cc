#include "transmitter/line_window.h"

#include <algorithm>
#include <cassert>

namespace printer_link {

void LineWindow::Restart() {
  lines_.clear();
  bytes_ = refused_ = 0;
  questions_ = stale_answers_ = 0;
  stored_ = taken_ = written_end_ = next_ = 0;
  // The refusal that asked for numbers was the first of line 0.
  back_to_ = 0;
  resends_ = 1;
  rewritten_ = false;
  answered_count_ = 0;
}

bool LineWindow::MayWrite(std::size_t bytes) const {
  const bool may = (lines_.empty() && questions_ == 0) ||
                   (refused_ == 0 && questions_ == 0 && bytes_ + bytes <= capacity_);
  granted_ = may ? bytes : kNothing;
  return may;
}

void LineWindow::Written(std::int64_t index, std::size_t bytes) {
  assert(granted_ == bytes);  // the run asked MayWrite() first
  granted_ = kNothing;
  lines_.push_back({index, bytes, false});
  bytes_ += bytes;
  written_end_ = std::max(written_end_, index + 1);
  next_ = index + 1;
  if (index == back_to_) rewritten_ = true;
  Check();
}

void LineWindow::Asked() { ++questions_; }

LineWindow::Booking LineWindow::Ok() {
  // Refused lines trail, so the front is owed one if any line is.
  if (lines_.empty() || lines_.front().refused) return Booking::kStray;
  taken_ = std::max(taken_, lines_.front().index + 1);
  Remove(lines_.begin());
  Check();
  return Booking::kTaken;
}

LineWindow::Booking LineWindow::Refused(std::int64_t count) {
  const Booking booking = Count(count);
  if (booking == Booking::kUnreconciled) return booking;
  auto answered = std::find_if(lines_.begin(), lines_.end(),
                               [](const Line& l) { return l.refused; });
  if (answered != lines_.end()) Remove(answered);
  Check();
  return booking;
}

LineWindow::Booking LineWindow::Answered(std::int64_t count) {
  // The firmware answers in order: late answers come before any other.
  if (stale_answers_ > 0 && count == stored_) {
    --stale_answers_;
    // With nothing in flight it refuses nothing: it settles the question
    // out as well, whose own answer is then the one still due.
    if (!lines_.empty() || questions_ == 0) return Booking::kStale;
    ++stale_answers_;
  }
  if (questions_ == 0) return Refused(count);
  const Booking booking = Count(count);
  if (booking == Booking::kUnreconciled) return booking;
  // It may answer any question out (one may have been dropped with the
  // receive buffer); the others may still be answered.
  stale_answers_ += questions_ - 1;
  questions_ = 0;
  // The firmware read every line written before the question: those it
  // did not store were refused or dropped.
  while (!lines_.empty() && lines_.back().refused) Remove(lines_.end() - 1);
  // A line stored by the answer before this one has had a whole question's
  // time to leave the firmware's queue: its "ok" was lost to noise, and it
  // must not hold room for ever.
  for (std::size_t i = 0; i < lines_.size();) {
    if (lines_[i].index < answered_count_) {
      Remove(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  answered_count_ = count;
  Check();
  return booking;
}

LineWindow::Booking LineWindow::Count(std::int64_t count) {
  // The firmware's count only grows while it saves; one that went back or
  // past what was written belongs to another exchange or another board.
  if (count < stored_ || count > written_end_) return Booking::kUnreconciled;
  // Once the count moves, no late answer can state the old one.
  if (count != stored_) stale_answers_ = 0;
  stored_ = count;
  // Lines "ok"ed past the count were not stored, whatever the "ok" said.
  taken_ = count;
  next_ = count;
  for (auto line = lines_.rbegin(); line != lines_.rend() && line->index >= count;
       ++line) {
    if (!line->refused) {
      line->refused = true;
      ++refused_;
    }
  }
  if (count == written_end_) return Booking::kCounted;
  if (count != back_to_) {
    back_to_ = count;
    resends_ = 1;
    rewritten_ = false;
  } else if (rewritten_) {
    // Refusals of lines written before the line went out again are no
    // resends of it.
    ++resends_;
    rewritten_ = false;
  }
  return resends_ > kMaxResends ? Booking::kTooManyResends : Booking::kCounted;
}

void LineWindow::Unreadable() {
  // Most likely one of the late answers still due: counted off, so that
  // it cannot make a later answer pass for one.
  if (stale_answers_ > 0) --stale_answers_;
}

void LineWindow::Dropped() {
  if (!lines_.empty()) Remove(lines_.begin());
}

void LineWindow::Remove(std::deque<Line>::iterator line) {
  bytes_ -= line->bytes;
  if (line->refused) --refused_;
  lines_.erase(line);
}

void LineWindow::Check() const {
#ifndef NDEBUG
  std::size_t bytes = 0;
  std::size_t refused = 0;
  bool refused_seen = false;
  for (const Line& line : lines_) {
    bytes += line.bytes;
    if (line.refused) ++refused;
    assert(line.refused || !refused_seen);  // refused lines trail
    refused_seen = refused_seen || line.refused;
  }
  assert(bytes == bytes_ && refused == refused_);
  assert(stored_ <= taken_ && taken_ <= written_end_);
#endif
}

}  // namespace printer_link
