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
  // Nothing is written while refused lines are unanswered, so the taken
  // ones come first, in line order.
  if (lines_.empty() || lines_.front().refused || lines_.front().index != taken_) {
    return Booking::kUnreconciled;
  }
  Remove(lines_.begin());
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
  resent_ = index;
  // The lines before `index` were taken; the one refused is answered.
  auto refused = std::find_if(lines_.begin(), lines_.end(),
                              [&](const Line& l) { return l.index >= index; });
  if (refused != lines_.end() && refused->index == index) {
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
  while (!lines_.empty() && lines_.back().refused) Remove(lines_.end() - 1);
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
