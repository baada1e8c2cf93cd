#include "platform/stream_write.h"

#include <io.h>

namespace printer_link {

void WriteToStream(int fd, std::string_view bytes) {
  (void)_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
}

}  // namespace printer_link
