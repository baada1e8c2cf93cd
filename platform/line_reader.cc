#include "platform/line_reader.h"

#include <cstring>

namespace printer_link {

LineReader::LineReader(SerialPort* port) : port_(port) {}

namespace {

// Sets *limit for the next port read: the silence limit, or the time left
// before `deadline` when that is shorter. False once the deadline has passed.
bool ReadLimit(std::chrono::milliseconds silence,
               std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds* limit) {
  *limit = silence;
  if (deadline == LineReader::kNoDeadline) return true;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  if (silence == kNoSilenceLimit || left < silence) *limit = left;
  return true;
}

}  // namespace

bool LineReader::WaitForInput(std::chrono::milliseconds quiet) {
  if (start_ < end_) return true;
  start_ = end_ = 0;
  const std::ptrdiff_t got = port_->Read(buffer_, kBufferSize, quiet);
  if (got <= 0) return false;
  end_ = static_cast<std::size_t>(got);
  return true;
}

bool LineReader::ReadLine(std::string* line, std::chrono::milliseconds silence,
                          std::chrono::steady_clock::time_point deadline) {
  line->clear();
  for (;;) {
    if (start_ < end_) {
      const char* begin = buffer_ + start_;
      const std::size_t available = end_ - start_;
      const void* feed = std::memchr(begin, '\n', available);
      const std::size_t n =
          feed != nullptr ? static_cast<const char*>(feed) - begin + 1 : available;
      if (line->size() + n > kMaxLineSize) {
        start_ = end_ = 0;
        std::string().swap(*line);  // give the overlong line's memory back
        return false;
      }
      line->append(begin, n);
      start_ += n;
      if (feed != nullptr) return true;
    }
    start_ = end_ = 0;
    std::chrono::milliseconds limit;
    const std::ptrdiff_t got = ReadLimit(silence, deadline, &limit)
                                   ? port_->Read(buffer_, kBufferSize, limit)
                                   : -1;
    if (got <= 0) {
      line->clear();  // an unfinished line is of no use to anyone
      return false;
    }
    end_ = static_cast<std::size_t>(got);
  }
}

}  // namespace printer_link
