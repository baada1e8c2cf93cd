#include "platform/line_reader.h"

#include <cstring>

namespace printer_link {

LineReader::LineReader(SerialPort* port) : port_(port) {}

bool LineReader::ReadLine(std::string* line, std::chrono::milliseconds silence) {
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
    const std::ptrdiff_t got = port_->Read(buffer_, kBufferSize, silence);
    if (got <= 0) {
      line->clear();  // an unfinished line is of no use to anyone
      return false;
    }
    end_ = static_cast<std::size_t>(got);
  }
}

}  // namespace printer_link
