#include "platform/stream_write.h"

#include <fcntl.h>
#include <io.h>

namespace printer_link {

void WriteToStream(int fd, std::string_view bytes) {
  // The C runtime opens the standard streams in text mode, which would turn
  // every "\n" of a status line into "\r\n". Switched once, before the
  // first write from any thread.
  static const bool binary = [] {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    return true;
  }();
  (void)binary;
  (void)_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
}

}  // namespace printer_link
