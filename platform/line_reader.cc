#include "platform/line_reader.h"

#include <cstring>

namespace printer_link {

LineReader::LineReader(SerialPort* port) : port_(port) {}

namespace {

using Clock = std::chrono::steady_clock;

// Sets *limit for the next port read: the silence limit, or the time left
// before `deadline` when that is shorter. False once the deadline has passed.
bool ReadLimit(std::chrono::milliseconds silence, Clock::time_point deadline,
               std::chrono::milliseconds* limit) {
  *limit = silence;
  if (deadline == LineReader::kNoDeadline) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  if (silence == kNoSilenceLimit || left < silence) *limit = left;
  return true;
}

// For a read that looks at a cancel flag: the silence left since
// `last_byte`, cut to the time until the next look. False when no silence
// is left.
bool SliceLimit(std::chrono::milliseconds silence, Clock::time_point last_byte,
                Clock::time_point next_look, Clock::time_point now,
                std::chrono::milliseconds* limit) {
  *limit = std::chrono::ceil<std::chrono::milliseconds>(next_look - now);
  if (silence == kNoSilenceLimit) return true;
  const auto left = silence - std::chrono::floor<std::chrono::milliseconds>(now - last_byte);
  if (left <= std::chrono::milliseconds::zero()) return false;
  if (left < *limit) *limit = left;
  return true;
}

}  // namespace

LineReader::Taken LineReader::TakeBuffered(std::string* line) {
  const char* begin = buffer_ + start_;
  const std::size_t available = end_ - start_;
  const void* feed = std::memchr(begin, '\n', available);
  const std::size_t n =
      feed != nullptr ? static_cast<const char*>(feed) - begin + 1 : available;
  if (line->size() + n > kMaxLineSize) {
    start_ = end_ = 0;
    std::string().swap(*line);  // give the overlong line's memory back
    return Taken::kOverlong;
  }
  line->append(begin, n);
  start_ += n;
  return feed != nullptr ? Taken::kWholeLine : Taken::kAll;
}

LineReader::Input LineReader::WaitForInput(std::chrono::milliseconds quiet) {
  if (start_ < end_ || !unfinished_.empty()) return Input::kReady;
  start_ = end_ = 0;
  const std::ptrdiff_t got = port_->Read(buffer_, kBufferSize, quiet);
  if (got < 0) return Input::kFailed;
  if (got == 0) return Input::kQuiet;
  end_ = static_cast<std::size_t>(got);
  return Input::kReady;
}

bool LineReader::LineBuffered() const {
  return std::memchr(buffer_ + start_, '\n', end_ - start_) != nullptr;
}

bool LineReader::ReadLine(std::string* line, std::chrono::milliseconds silence,
                          Clock::time_point deadline) {
  return Read(line, silence, deadline, nullptr) == End::kLine;
}

LineReader::End LineReader::ReadLineUnless(const std::atomic<bool>& cancel,
                                           std::string* line,
                                           std::chrono::milliseconds silence,
                                           Clock::time_point deadline) {
  return Read(line, silence, deadline, &cancel);
}

LineReader::End LineReader::Read(std::string* line,
                                 std::chrono::milliseconds silence,
                                 Clock::time_point deadline,
                                 const std::atomic<bool>* cancel) {
  line->clear();
  line->swap(unfinished_);
  Clock::time_point last_byte, next_look;
  if (cancel != nullptr) next_look = (last_byte = Clock::now()) + kCancelLook;
  for (;;) {
    if (start_ < end_) {
      const Taken taken = TakeBuffered(line);
      if (taken != Taken::kAll) return taken == Taken::kWholeLine ? End::kLine : End::kFailed;
    }
    start_ = end_ = 0;
    std::chrono::milliseconds limit = silence;
    bool in_time = true;
    if (cancel != nullptr) {
      const Clock::time_point now = Clock::now();
      if (now >= next_look && *cancel) {
        unfinished_.swap(*line);
        return End::kCanceled;
      }
      if (now >= next_look) next_look = now + kCancelLook;
      in_time = SliceLimit(silence, last_byte, next_look, now, &limit);
    }
    in_time = in_time && ReadLimit(limit, deadline, &limit);
    const std::ptrdiff_t got = in_time ? port_->Read(buffer_, kBufferSize, limit) : -1;
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      if (cancel != nullptr) last_byte = Clock::now();
      continue;
    }
    // A slice that passed quietly; the top of the loop tells whether the
    // silence limit or the deadline passed with it.
    if (got == 0 && cancel != nullptr) continue;
    line->clear();  // an unfinished line is of no use to anyone
    return End::kFailed;
  }
}

}  // namespace printer_link
