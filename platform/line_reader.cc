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
      if (feed != nullptr) {
        const std::size_t n = static_cast<const char*>(feed) - begin + 1;
        line->append(begin, n);
        start_ += n;
        return true;
      }
      line->append(begin, available);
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
