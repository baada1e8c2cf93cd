#include "transmitter/line_window.h"

#include <algorithm>

namespace printer_link {

bool LineWindow::MayWrite(std::size_t bytes) const {
  if (lines_.empty()) return true;
  return refused_ == 0 && bytes_ + bytes <= capacity_;
}

void LineWindow::Written(std::int64_t index, std::size_t bytes) {
  lines_.push_back({index, bytes, false});
  bytes_ += bytes;
  written_end_ = std::max(written_end_, index + 1);
}

LineWindow::Booking LineWindow::Ok() {
  // The firmware takes only the line after its last, so an "ok" is line
  // taken_'s, even a copy of it thought refused (see Resend()).
  auto line = std::find_if(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.index == taken_; });
  if (line == lines_.end()) return Booking::kUnreconciled;
  // Refused lines written before it were read before it: their answers
  // would have come first, so they were dropped.
  while (lines_.front().index != taken_) Remove(lines_.begin());
  Remove(lines_.begin());
  // A line gone back to was read after every line written before it.
  if (taken_ >= resent_) quiet_dropped_ = false;
  ++taken_;
  return Booking::kTaken;
}

LineWindow::Booking LineWindow::Resend(std::int64_t index) {
  if (index < taken_ || index > written_end_) return Booking::kUnreconciled;
  if (refused_ > 0) {
    // The firmware's last line cannot move on before the line gone back to
    // arrives, and that is written only once these are answered.
    if (index != resent_) return Booking::kUnreconciled;
    Remove(std::find_if(lines_.begin(), lines_.end(),
                        [](const Line& l) { return l.refused; }));
    return Booking::kAlreadyBack;
  }
  resends_ = index == resent_ ? resends_ + 1 : 1;
  // The lines before `index` were taken; the one refused is answered. But
  // once lines were taken for dropped after a quiet wait, a request for the
  // same line again may be the late refusal of one of them, from a firmware
  // too busy to read for a while: then the copy of `index` may still be
  // taken, and its "ok" or a quiet printer tells which.
  const bool maybe_late = index == resent_ && quiet_dropped_;
  resent_ = index;
  quiet_dropped_ = false;
  auto refused = std::find_if(lines_.begin(), lines_.end(),
                              [&](const Line& l) { return l.index >= index; });
  if (!maybe_late && refused != lines_.end() && refused->index == index) {
    bytes_ -= refused->bytes;
    refused = lines_.erase(refused);
  }
  for (auto line = refused; line != lines_.end(); ++line) {
    line->refused = true;
    ++refused_;
  }
  return resends_ > kMaxResends ? Booking::kTooManyResends : Booking::kGoBack;
}

void LineWindow::Answered() {
  if (!lines_.empty()) Remove(lines_.begin());
}

void LineWindow::Quiet() {
  while (!lines_.empty() && lines_.back().refused) {
    Remove(lines_.end() - 1);
    quiet_dropped_ = true;
  }
}

bool LineWindow::OnlyRefusedInFlight() const {
  return !lines_.empty() && refused_ == lines_.size();
}

void LineWindow::Remove(std::deque<Line>::iterator line) {
  bytes_ -= line->bytes;
  if (line->refused) --refused_;
  lines_.erase(line);
}

}  // namespace printer_link
