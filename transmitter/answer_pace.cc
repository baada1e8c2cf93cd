#include "transmitter/answer_pace.h"

#include <algorithm>

namespace printer_link {

void AnswerPace::Wrote(Clock::time_point now) {
  // Silence counts from the first write nothing was owed before.
  if (!owed_) {
    owed_ = true;
    silent_from_ = now;
    timing_round_trip_ = true;
  } else if (after_refusal_ && !wrote_after_refusal_) {
    // Behind a refusal the board can answer nothing it has not got: what
    // follows one is timed from the first write, not from our own wait.
    silent_from_ = now;
  }
  wrote_after_refusal_ = true;
}

void AnswerPace::Heard(Clock::time_point now, bool refusal, bool still_owed,
                       bool ambiguous) {
  if (owed_ && !ambiguous) {
    const Clock::duration silence = now - silent_from_;
    silences_.Add(silence);
    // A write into a board deaf after a refusal times the deafness.
    if (timing_round_trip_ && !after_refusal_) round_trips_.Add(silence);
    if (after_refusal_) after_refusals_.Add(silence);
  }
  // A refusal behind a refusal shows nothing of what follows one: a board
  // deaf after them refuses what lay in its buffer first.
  refusal_followed_ = refusal_followed_ || (after_refusal_ && !refusal);
  after_refusal_ = refusal;
  wrote_after_refusal_ = false;
  timing_round_trip_ = false;
  owed_ = still_owed;
  silent_from_ = now;
}

std::chrono::milliseconds AnswerPace::AskAfter() const {
  std::chrono::milliseconds ask = kFirstAskAfter;
  if (!silences_.empty()) {
    const auto twice = std::chrono::ceil<std::chrono::milliseconds>(2 * silences_.max());
    ask = std::clamp(twice, kLeastAskAfter, kMostAskAfter);
  }
  if (after_refusal_ && !refusal_followed_) ask = std::max(ask, kFirstAskAfterRefusal);
  return ask;
}

std::chrono::milliseconds AnswerPace::RoundTrip() const {
  if (round_trips_.empty()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(round_trips_.min());
}

bool AnswerPace::DeafAfterRefusals() const {
  return !after_refusals_.empty() && after_refusals_.max() >= kDeafAfterRefusal;
}

void AnswerPace::LineWritten() {
  lines_ += 1;
  // Halved now and then, so that the rate follows the link as it changes.
  if (lines_ >= 2 * kLineHorizon) {
    lines_ /= 2;
    refusals_ /= 2;
  }
}

void AnswerPace::LineRefused() { refusals_ += 1; }

bool AnswerPace::WindowPays(double margin) const {
  if (!DeafAfterRefusals() || lines_ < 1) return true;
  // One line at a time times the round trip, which a window never shows.
  if (round_trips_.empty()) return false;
  const double deaf_s = std::chrono::duration<double>(after_refusals_.max()).count();
  const double round_trip_s = std::chrono::duration<double>(round_trips_.min()).count();
  return round_trip_s * 2 / 3 > margin * (refusals_ / lines_ * 2 * deaf_s);
}

void AnswerPace::Recent::Add(Clock::duration d) {
  samples_[next_] = d;
  next_ = (next_ + 1) % kSamples;
  size_ = std::min(size_ + 1, kSamples);
}

AnswerPace::Clock::duration AnswerPace::Recent::max() const {
  return *std::max_element(samples_.begin(), samples_.begin() + size_);
}

AnswerPace::Clock::duration AnswerPace::Recent::min() const {
  return *std::min_element(samples_.begin(), samples_.begin() + size_);
}

}  // namespace printer_link
